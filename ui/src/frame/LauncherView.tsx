import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { launcherActions, type PreviewHandle, type PreviewScenario } from "../bridge";
import { AccountsDialog } from "../dialogs/AccountsDialog";
import { ArticleDialog } from "../dialogs/ArticleDialog";
import { DiagnosticsDialog } from "../dialogs/DiagnosticsDialog";
import { NotificationsDialog } from "../dialogs/NotificationsDialog";
import { PreviewStateDialog } from "../dialogs/PreviewStateDialog";
import { SessionsDialog } from "../dialogs/SessionsDialog";
import { SignInDialog } from "../dialogs/SignInDialog";
import { isNewerVersion } from "../format/format";
import {
  buildNotifications,
  hasUnreadNotifications as unreadFor,
  notificationKey,
} from "../prefs/notifications";
import { usePreferences } from "../prefs/preferences";
import { playCompletionBeep, unlockAudio } from "../prefs/sound";
import { LAUNCHER_VERSION_KEY, NOTIFICATIONS_KEY, readStored, writeStored } from "../prefs/storage";
import { useWindowMaximized } from "../prefs/window";
import type { PrimaryAction } from "../store/primaryAction";
import type { LauncherSnapshot } from "../types/snapshot";
import { CampView } from "../views/CampView";
import { CommunityView } from "../views/CommunityView";
import { NewsView } from "../views/NewsView";
import { SettingsView } from "../views/SettingsView";
import { makeRunAction, useToast } from "./actions";
import { ConnectionBanner } from "./ConnectionBanner";
import type { Article, DialogName, FrameContext, SignInState, ViewName } from "./context";
import { CrashNotice } from "./CrashNotice";
import { deriveValues } from "./derived";
import { LaunchDock } from "./LaunchDock";
import { LauncherRequiredDialog } from "./LauncherRequiredDialog";
import { NavigationBar } from "./NavigationBar";
import { StatusStrip } from "./StatusStrip";
import { TitleBar } from "./TitleBar";
import { Toast } from "./Toast";

export interface LauncherViewProps {
  snapshot: LauncherSnapshot;
  primaryAction: PrimaryAction;
  preview: PreviewHandle | null;
  choosePreview: (key: PreviewScenario) => void;
}

const SIGNED_OUT: SignInState = { username: "", codeStep: false, error: "", busy: false };

export function LauncherView({ snapshot, primaryAction, preview, choosePreview }: LauncherViewProps) {
  const [view, setView] = useState<ViewName>("camp");
  const [dialog, setDialog] = useState<DialogName | null>(null);
  const [article, setArticle] = useState<Article | null>(null);
  const [accountsPage, setAccountsPage] = useState(0);
  const [sessionsPage, setSessionsPage] = useState(0);
  const [newsTag, setNewsTag] = useState("All");
  const [acknowledged, setAcknowledged] = useState<string | null>(() => readStored(NOTIFICATIONS_KEY));
  const [signIn, setSignInState] = useState<SignInState>(SIGNED_OUT);
  const lastInstallSeen = useRef<number | null>(snapshot.lastInstall?.at ?? null);

  const [toast, showToast] = useToast();
  const runAction = useMemo(() => makeRunAction(showToast), [showToast]);
  const [maximized, toggleMaximized] = useWindowMaximized();
  const preferences = usePreferences();
  const derived = useMemo(() => deriveValues(snapshot), [snapshot]);

  const setSignIn = useCallback((change: Partial<SignInState>) => setSignInState((old) => ({ ...old, ...change })), []);
  const openSignIn = useCallback((name?: string) => {
    setSignInState((old) => ({ ...old, username: name ?? "", codeStep: false, error: "" }));
    setDialog("signin");
  }, []);
  const closeSignIn = useCallback(() => {
    setDialog(null);
    setSignInState((old) => ({ ...old, codeStep: false, error: "" }));
  }, []);
  const openArticle = useCallback((next: Article) => setArticle(next), []);

  const key = notificationKey(snapshot);
  // Built only while its dialog shows it: its relative times need the first Intl formatter, and
  // making that on the first render held the window back by 10-25 ms.
  const notificationsShown = dialog === "notifications";
  const notifications = useMemo(
    () =>
      notificationsShown
        ? buildNotifications(snapshot, {
            openSettings: () => setView("settings"),
            openCamp: () => setView("camp"),
            openArticle: (item) => {
              setDialog(null);
              setArticle(item);
            },
          })
        : [],
    [snapshot, notificationsShown],
  );
  const openNotifications = () => {
    writeStored(NOTIFICATIONS_KEY, key);
    setAcknowledged(key);
    setDialog("notifications");
  };

  const launch = () => {
    if (primaryAction.kind === "sign_in") {
      setDialog("signin");
      return;
    }
    void runAction(launcherActions.launch()).then((result) => {
      if (result.ok) showToast(`Started a game as ${result.value.accountName ?? "Guest"}.`);
    });
  };

  // A finished install, update or repair: toast once for each new `lastInstall.at`.
  const finished = snapshot.lastInstall;
  useEffect(() => {
    if (!finished || finished.at === lastInstallSeen.current) return;
    lastInstallSeen.current = finished.at;
    showToast(finished.kind === "repair" ? "Repair complete. Everything is in its place." : "All packed. Ready when you are.");
    playCompletionBeep();
  }, [finished, showToast]);

  const launcherVersion = snapshot.launcher.version;
  useEffect(() => {
    const stored = readStored(LAUNCHER_VERSION_KEY);
    writeStored(LAUNCHER_VERSION_KEY, launcherVersion);
    if (stored !== null && isNewerVersion(launcherVersion, stored)) showToast("Launcher updated. Welcome back.");
  }, [launcherVersion, showToast]);

  useEffect(() => {
    if (!preview) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "F2") return;
      event.preventDefault();
      setDialog((open) => (open === "states" ? null : "states"));
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [preview]);

  const ctx: FrameContext = {
    snapshot,
    primaryAction,
    derived,
    preferences,
    preview,
    choosePreview,
    view,
    setView,
    dialog,
    openDialog: setDialog,
    closeDialog: () => setDialog(null),
    article,
    openArticle,
    closeArticle: () => setArticle(null),
    toast,
    showToast,
    runAction,
    launch,
    signIn,
    setSignIn,
    openSignIn,
    closeSignIn,
    accountsPage,
    setAccountsPage,
    sessionsPage,
    setSessionsPage,
    newsTag,
    setNewsTag,
    notifications,
    hasUnreadNotifications: unreadFor(key, acknowledged),
    openNotifications,
  };

  const classes = ["app", preferences.reducedMotion ? "reduce-motion" : "", maximized ? "maximized" : ""]
    .filter(Boolean)
    .join(" ");

  return (
    <div class={classes} onPointerDown={unlockAudio}>
      <div class="launcher">
        <TitleBar maximized={maximized} toggleMaximized={toggleMaximized} goHome={() => setView("camp")} />
        <NavigationBar ctx={ctx} />
        <main id="main" class="workspace">
          <ConnectionBanner ctx={ctx} />
          {view === "camp" ? <CampView ctx={ctx} /> : null}
          {view === "news" ? <NewsView ctx={ctx} /> : null}
          {view === "community" ? <CommunityView ctx={ctx} /> : null}
          {view === "settings" ? <SettingsView ctx={ctx} /> : null}
        </main>
        <LaunchDock ctx={ctx} />
        <StatusStrip ctx={ctx} />
      </div>
      <Toast message={toast} dismiss={() => showToast("")} />
      <CrashNotice ctx={ctx} />
      {dialog === "accounts" ? <AccountsDialog ctx={ctx} /> : null}
      {dialog === "signin" ? <SignInDialog ctx={ctx} /> : null}
      {dialog === "sessions" ? <SessionsDialog ctx={ctx} /> : null}
      {dialog === "notifications" ? <NotificationsDialog ctx={ctx} /> : null}
      {dialog === "diagnostics" && snapshot.error ? <DiagnosticsDialog ctx={ctx} /> : null}
      {dialog === "states" && preview ? <PreviewStateDialog ctx={ctx} /> : null}
      {article ? <ArticleDialog ctx={ctx} /> : null}
      {snapshot.launcher.update.required ? <LauncherRequiredDialog ctx={ctx} /> : null}
    </div>
  );
}
