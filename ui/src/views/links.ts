import { launcherActions } from "../bridge";
import type { FrameContext } from "../frame/context";
import { isOpenableLink, REFUSED_LINK_MESSAGE } from "./content";

/**
 * Opens a server-given link in the user's browser through the program, never through the web
 * view. A link that is not https is refused here already, with the program's own words.
 */
export function openLink(ctx: Pick<FrameContext, "runAction" | "showToast">, href: string): void {
  if (!isOpenableLink(href)) {
    console.warn("[launcher] refused a link that is not https");
    ctx.showToast(REFUSED_LINK_MESSAGE);
    return;
  }
  void ctx.runAction(launcherActions.openExternal(href));
}
