// Picks the situation the static preview shows: ?s=ready (the default),
// downloading, maintenance, game-crash, dialog or kit; ?rm=1 turns on the
// page's reduced-motion class.
const params = new URLSearchParams(location.search);
const situation = params.get("s") || "ready";
for (const el of document.querySelectorAll("[data-show]")) {
  if (!el.dataset.show.split(" ").includes(situation)) el.remove();
}
if (params.get("rm") === "1") document.querySelector(".app").classList.add("reduce-motion");
const dialog = document.querySelector("dialog.modal");
if (dialog) dialog.showModal();
document.documentElement.dataset.ready = "1";
