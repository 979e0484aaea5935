import type { FrameProps, ViewName } from "./context";
import { Arrow, Sticker } from "./components";

const TABS: ReadonlyArray<[ViewName, string, string]> = [
  ["camp", "Camp", "campfire"],
  ["news", "News", "newspaper-stack"],
  ["community", "Community", "ui-crew"],
];

export function NavigationBar({ ctx }: FrameProps) {
  const { update } = ctx.snapshot.launcher;
  return (
    <div class="navigation">
      <nav aria-label="Launcher">
        {TABS.map(([view, label, sticker]) => {
          const active = ctx.view === view;
          return (
            <button
              key={view}
              type="button"
              class={active ? "nav-tab active" : "nav-tab"}
              aria-current={active ? "page" : undefined}
              onClick={() => ctx.setView(view)}
            >
              <Sticker name={sticker} />
              <span>{label}</span>
            </button>
          );
        })}
      </nav>
      <div class="nav-utilities">
        {update.status === "ready" && !update.required ? (
          <button type="button" class="launcher-update-note" onClick={() => ctx.setView("settings")}>
            Launcher update ready <Arrow />
          </button>
        ) : null}
        <button
          type="button"
          class="icon-button notification-button"
          aria-label="Notifications"
          title="Notifications"
          onClick={ctx.openNotifications}
        >
          <Sticker name="ui-bell" />
          {ctx.hasUnreadNotifications ? <span class="unread" aria-hidden="true" /> : null}
        </button>
        <button
          type="button"
          class={ctx.view === "settings" ? "icon-button selected" : "icon-button"}
          aria-label="Settings"
          title="Settings"
          onClick={() => ctx.setView("settings")}
        >
          <Sticker name="rw-toolbox" />
        </button>
      </div>
    </div>
  );
}
