// The document the program pushes with every `launcher://snapshot` event and answers to the
// `snapshot` command. Every key is always present; a missing value is `null`, never an omitted key.
// Program times (`at`, `startedAt`, `lastUsedAt`, `installedAt`, `fetchedAt`) are epoch
// milliseconds; server times (`publishedAt`, `updatedAt`, `expiresAt`) are RFC 3339 text.

export type ErrorKind =
  | "offline"
  | "server"
  | "integrity"
  | "invalid_data"
  | "rollback"
  | "disk_full"
  | "permission"
  | "busy"
  | "io"
  | "cancelled"
  | "auth"
  | "keychain"
  | "not_installed"
  | "unavailable"
  | "unsupported"
  | "internal";

export const ERROR_KINDS: readonly ErrorKind[] = [
  "offline",
  "server",
  "integrity",
  "invalid_data",
  "rollback",
  "disk_full",
  "permission",
  "busy",
  "io",
  "cancelled",
  "auth",
  "keychain",
  "not_installed",
  "unavailable",
  "unsupported",
  "internal",
];

export type LauncherUpdateStatus =
  | "idle"
  | "checking"
  | "up_to_date"
  | "available"
  | "downloading"
  | "ready"
  | "installing"
  | "error";

export type GameStatus =
  | "checking"
  | "offline"
  | "maintenance"
  | "unavailable"
  | "not_installed"
  | "update_available"
  | "update_required"
  | "paused"
  | "installing"
  | "repairing"
  | "ready";

export type TaskKind = "install" | "update" | "repair";
export type TaskPhase = "preparing" | "verifying" | "downloading" | "finalizing";
export type ServerState = "online" | "offline" | "unknown" | "none";
export type SyncSource = "none" | "cache" | "network";
export type SessionStorageKind = "file" | "keychain";
export type ErrorAction = "install" | "update" | "repair" | "game";

export interface LauncherUpdate {
  status: LauncherUpdateStatus;
  required: boolean;
  version: string | null;
  notes: string | null;
  downloadedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

export interface LauncherInfo {
  version: string;
  platform: string;
  supported: boolean;
  root: string;
  update: LauncherUpdate;
}

export interface Maintenance {
  active: boolean;
  message: string | null;
}

export interface ReleaseSummary {
  version: string;
  seq: number;
  publishedAt: string | null;
  required: boolean;
  notes: string;
  hasBuild: boolean;
}

export interface NewsItem {
  id: string;
  title: string;
  summary: string | null;
  body: string[];
  url: string | null;
  image: string | null;
  tag: string | null;
  pinned: boolean;
  featured: boolean;
  publishedAt: string | null;
}

export interface CommunityLink {
  id: string;
  label: string;
  detail: string | null;
  url: string;
}

export interface ConfigSummary {
  maintenance: Maintenance;
  authEnabled: boolean;
  release: ReleaseSummary | null;
  news: NewsItem[];
  links: CommunityLink[];
  latestLauncherVersion: string | null;
  minLauncherVersion: string | null;
}

export interface SyncState {
  loading: boolean;
  source: SyncSource;
  fetchedAt: number | null;
  offline: boolean;
}

export interface ServerStatus {
  state: ServerState;
  players: number | null;
  updatedAt: string | null;
}

export interface InstalledBuild {
  version: string;
  seq: number;
  installedAt: number;
}

export interface TargetBuild {
  version: string;
  seq: number;
  required: boolean;
  downloadSize: number;
  installSize: number;
  notes: string;
  publishedAt: string | null;
}

export interface ResumeRecord {
  version: string;
  bytesDone: number;
  bytesTotal: number;
}

export interface GameState {
  status: GameStatus;
  installed: InstalledBuild | null;
  target: TargetBuild | null;
  resume: ResumeRecord | null;
  canPlay: boolean;
}

export interface DiskState {
  freeBytes: number;
  requiredBytes: number;
}

export interface TaskProgress {
  bytesDone: number;
  bytesTotal: number;
  downloadDone: number;
  downloadTotal: number;
  chunksDone: number;
  chunksTotal: number;
  speedBps: number | null;
  etaSecs: number | null;
  fraction: number | null;
}

export interface TaskState {
  kind: TaskKind;
  phase: TaskPhase;
  version: string;
  cancelling: boolean;
  progress: TaskProgress;
}

export interface AccountSummary {
  id: string;
  displayName: string;
  lastUsedAt: number;
  expiresAt: string | null;
  expired: boolean;
}

export interface RunningInstanceSummary {
  id: string;
  pid: number;
  channel: string;
  version: string;
  accountId: string | null;
  accountName: string | null;
  startedAt: number;
}

export interface AuthState {
  enabled: boolean;
  accounts: AccountSummary[];
  selected: string | null;
  storage: SessionStorageKind;
}

export interface LastInstall {
  kind: TaskKind;
  version: string;
  at: number;
}

export interface SnapshotError {
  id: number;
  kind: ErrorKind;
  code: string;
  message: string;
  details: string;
  action: ErrorAction;
  retryable: boolean;
  at: number;
}

export interface LauncherSnapshot {
  rev: number;
  launcher: LauncherInfo;
  channel: string;
  channels: string[];
  config: ConfigSummary | null;
  sync: SyncState;
  server: ServerStatus;
  game: GameState;
  disk: DiskState | null;
  task: TaskState | null;
  instances: RunningInstanceSummary[];
  auth: AuthState;
  lastInstall: LastInstall | null;
  error: SnapshotError | null;
}
