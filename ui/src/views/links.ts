import { launcherActions } from "../bridge";
import type { FrameContext } from "../frame/context";
import { refusedLink } from "./content";

/**
 * Opens a server-given link in the user's browser through the program, never through the web
 * view. A link that is not an https URL is refused here already, with the program's own words.
 */
export function openLink(ctx: Pick<FrameContext, "runAction" | "showToast">, href: string): void {
  const refused = refusedLink(href);
  if (refused !== null) {
    console.warn("[launcher] refused a link that is not https");
    ctx.showToast(refused);
    return;
  }
  void ctx.runAction(launcherActions.openExternal(href));
}
