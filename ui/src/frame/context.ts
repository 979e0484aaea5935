import type { PreviewHandle, PreviewScenario } from "../bridge";
import type { InterfacePreferences } from "../prefs/preferences";
import type { NotificationEntry } from "../prefs/notifications";
import type { PrimaryAction } from "../store/primaryAction";
import type { LauncherSnapshot, NewsItem } from "../types/snapshot";
import type { RunAction } from "./actions";
import type { DerivedValues } from "./derived";

export type ViewName = "camp" | "news" | "community" | "settings";

export type DialogName = "accounts" | "signin" | "sessions" | "notifications" | "diagnostics" | "states";

/** What `ArticleDialog` shows: a news item, or the release note built from the offered build. */
export type Article = NewsItem;

export interface SignInState {
  username: string;
  codeStep: boolean;
  error: string;
  busy: boolean;
}

/**
 * Everything a view or dialog may read or do, handed down by `LauncherView`, which owns all view
 * state. Views never call the driver: they run `launcherActions` entries through `runAction`.
 */
export interface FrameContext {
  snapshot: LauncherSnapshot;
  primaryAction: PrimaryAction;
  derived: DerivedValues;
  preferences: InterfacePreferences;
  /** The preview driver's scenario switch; null inside the program. */
  preview: PreviewHandle | null;
  choosePreview(key: PreviewScenario): void;

  view: ViewName;
  setView(view: ViewName): void;

  dialog: DialogName | null;
  openDialog(name: DialogName): void;
  closeDialog(): void;

  article: Article | null;
  openArticle(article: Article): void;
  closeArticle(): void;

  toast: string;
  showToast(message: string): void;
  runAction: RunAction;

  /** The play button and "Launch another": sign-in first when needed, else launch and toast. */
  launch(): void;

  signIn: SignInState;
  setSignIn(change: Partial<SignInState>): void;
  /** Sets the username (empty without a name), leaves the code step, clears the error, opens `signin`. */
  openSignIn(name?: string): void;
  /** Closes `signin`, leaves the code step and clears the error; the username stays. */
  closeSignIn(): void;

  accountsPage: number;
  setAccountsPage(page: number): void;
  sessionsPage: number;
  setSessionsPage(page: number): void;

  newsTag: string;
  setNewsTag(tag: string): void;

  notifications: NotificationEntry[];
  hasUnreadNotifications: boolean;
  openNotifications(): void;
}

export interface FrameProps {
  ctx: FrameContext;
}
