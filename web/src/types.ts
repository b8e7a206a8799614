// Records as the core sends them (snake_case keys, as stored).

export type Theme = "system" | "light" | "dark";
export type GitHubSource = "none" | "gh_cli" | "token";

/** Who is signed in to GitHub: the source, the login when GitHub accepted the token, or why not. */
export interface GitHubStatus {
  source: GitHubSource;
  login: string | null;
  error: string | null;
}
/** A GitHub repository as github_repos and github_workspace_repo send it. */
export interface RepoInfo {
  owner: string;
  name: string;
  default_branch: string;
  private: boolean;
  html_url: string;
}

export interface IssueSummary {
  number: number;
  title: string;
  state: string;
  author: string;
  labels: string[];
  comments: number;
  updated_at: string;
  html_url: string;
}

export interface IssueComment {
  author: string;
  body: string;
  created_at: string;
}

/** One issue with its text and its latest comments (at most 50), oldest first. */
export interface IssueDetail {
  summary: IssueSummary;
  body: string;
  comments: IssueComment[];
}

export interface ChecksState {
  state: "none" | "pending" | "success" | "failure";
  passed: number;
  failed: number;
  pending: number;
}

export interface PullSummary {
  number: number;
  title: string;
  /** open, closed or merged */
  state: string;
  draft: boolean;
  author: string;
  head: string;
  base: string;
  html_url: string;
  updated_at: string;
  /** null for pull requests that are not open, and when GitHub could not tell */
  checks: ChecksState | null;
}

/** What the core reports about a workspace's repository (github_workspace_repo). */
export interface WorkspaceRepo {
  repo: RepoInfo | null;
  from: "linked" | "origin" | "none";
  /** origin's first push address in its shown form */
  origin: string | null;
  current_branch: string | null;
  ahead: number;
  has_upstream: boolean;
}

export type TeamDelegation = "light" | "balanced" | "heavy";

export interface DiscoverySettings {
  ports: number[];
  lan_enabled: boolean;
  lan_hosts: string[];
  scan_subnet: boolean;
  tailscale_enabled: boolean;
}

export interface QueueSettings {
  max_running: number;
  max_per_provider: number;
}

export interface AppSettings {
  theme: Theme;
  restore_last_workspace: boolean;
  discovery: DiscoverySettings;
  queue: QueueSettings;
  github: GitHubSource;
  onboarding_dismissed: boolean;
  agent_max_steps: number;
  agent_confine_commands: boolean;
  team_max_jobs: number;
  team_job_timeout_secs: number;
  team_delegation: TeamDelegation;
  expand_auto_applied: boolean;
  skills_catalog: boolean;
  remote_access: boolean;
  remote_port: number;
}

export interface Workspace {
  id: string;
  name: string;
  root_path: string;
  trust_level: string;
  is_git_repo: boolean;
  git_enabled: boolean;
  created_at: string;
  last_opened_at: string;
}

export interface CrashReport {
  name: string;
  kind: string;
  created_at: string;
  text: string;
  seen: boolean;
}

export interface AppInfo {
  version: string;
  data_dir: string;
  schema_version: number;
  /** false: this computer's kernel offers no Landlock, so commands have only the rule checks. */
  kernel_confines_commands: boolean;
  kernel_confines_socket_files: boolean;
}
export interface FileContent {
  path: string;
  text: string | null;
  binary: boolean;
  too_large: boolean;
  protected: boolean;
  size: number;
  hash: string;
  bom: boolean;
}

export interface FolderEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  protected: boolean;
}

export interface SearchMatch {
  path: string;
  line: number | null;
  text: string;
}

export interface SearchResult {
  too_large: number;
  matches: SearchMatch[];
  truncated: boolean;
}

/** One file of a change set, as apply_patch and preview_patch read it. */
export interface FileChange {
  path: string;
  expected_hash: string | null;
  new_content: string;
  byte_order_mark: boolean | null;
}

export interface FileDiff {
  path: string;
  is_new: boolean;
  diff: string;
  additions: number;
  deletions: number;
  read_only: boolean;
}

export type ProviderKind = "open_ai_compatible" | "ollama";
export type ProviderScope = "loopback" | "private" | "tailscale" | "public";

export interface Provider {
  id: string;
  name: string;
  kind: ProviderKind;
  base_url: string;
  scope: ProviderScope;
  has_api_key: boolean;
  created_at: string;
  updated_at: string;
}

export type Capability = "yes" | "no" | "unknown";

export interface ModelInfo {
  id: string;
  kind: "chat" | "embedding";
  context_length: number | null;
  capabilities: { tools: Capability; vision: Capability; reasoning: Capability };
  tool_test: { passed: boolean; detail: string; tested_at: string } | null;
}

export interface ProviderTestResult {
  ok: boolean;
  latency_ms: number | null;
  models: ModelInfo[];
  error: string | null;
}

/** One skill of an installed pack; `id` is "{pack}/{folder}", the name a chat chooses it by. */
export interface Skill {
  id: string;
  name: string;
  description: string;
}

export interface SkillPack {
  name: string;
  path: string;
  /** The pack's git origin; null for a pack without one (the built-in essentials pack). */
  source_url: string | null;
  skills: Skill[];
}

/** The skills folder as every skill command replies it. */
export interface SkillCatalog {
  root: string;
  packs: SkillPack[];
  problems: string[];
}

/** One cloned pack after a check for updates: how many commits its upstream has that it has not, or why
 *  that could not be told. Exactly one of the two is null. */
export interface SkillUpdateRow {
  name: string;
  behind: number | null;
  error: string | null;
}

export interface SkillPackUpdate {
  catalog: SkillCatalog;
  pulled: number;
}

export type ChatMode = "chat" | "brainstorm";
export type AccessMode = "none" | "ask" | "edit" | "agent";
export type ApprovalMode = "manual" | "accept_edits" | "auto" | "plan" | "bypass";
export type ThinkingLevel = "default" | "off" | "low" | "medium" | "high";

/** One chat; `provider_id` is null once its model server was deleted. */
export interface ChatSession {
  id: string;
  workspace_id: string | null;
  provider_id: string | null;
  model_id: string;
  title: string;
  mode: ChatMode;
  access: AccessMode;
  approval: ApprovalMode;
  thinking: ThinkingLevel;
  skills: string[];
  created_at: string;
  updated_at: string;
}

export type ChatStage = { stage: "sent" } | { stage: "reading"; processed: number; total: number; cached: number };

export interface ChatMessage {
  id: string;
  session_id: string;
  role: "system" | "user" | "assistant" | "tool";
  content: string;
  reasoning: string;
  status: "complete" | "streaming" | "cancelled" | "error" | "interrupted";
  error: string | null;
  prompt_tokens: number | null;
  completion_tokens: number | null;
  created_at: string;
  notice: boolean;
  stage?: ChatStage;
}

export type ActionPreview =
  | { kind: "patch"; files: FileDiff[] }
  | { kind: "command"; program: string; args: string[]; cwd: string; outside?: string }
  | { kind: "outside"; path: string; reason: string }
  | { kind: "commit"; message: string; paths: string[] };

export type ActionStatus = "running" | "awaiting_approval" | "done" | "failed" | "denied" | "cancelled" | "interrupted";

export interface ToolAction {
  id: string;
  session_id: string;
  message_id: string;
  call_id: string;
  tool: string;
  category: "read" | "write" | "execute" | "vcs";
  summary: string;
  arguments: string;
  preview: ActionPreview | null;
  status: ActionStatus;
  decision: string | null;
  result: string | null;
  error: string | null;
  created_at: string;
  finished_at: string | null;
  /** The model that made the call: the chat's, or a worker's for the writes of its direct job. */
  provider_id?: string | null;
  model_id?: string | null;
  /** The team job a call delegated or applies: set on a team_delegate action once its job exists. */
  provenance?: { job_id: string; job_type: string; provider_id: string; model_id: string } | null;
}

/** One page of a chat's messages with the tool actions that belong to them. */
export interface MessagePage {
  messages: ChatMessage[];
  actions: ToolAction[];
  has_older: boolean;
}

export interface ContextState {
  session_id: string;
  used: number;
  limit: number | null;
  estimated: boolean;
  compacting: boolean;
  pending: boolean;
  can_compact: boolean;
  error: string | null;
}

export interface Compaction {
  id: string;
  session_id: string;
  first_kept_message_id: string;
  summary: string;
  status: "completed" | "cut";
  created_at: string;
}

export type TaskStatus = "draft" | "queued" | "running" | "waiting_for_approval" | "paused" | "completed" | "failed" | "cancelled" | "interrupted";

/** One task of the queue, or the queue row of a team job (`job_type` set). `provider_id` is null once
 *  its model server was deleted. */
export interface Task {
  id: string;
  workspace_id: string;
  session_id: string | null;
  title: string;
  prompt: string;
  provider_id: string | null;
  model_id: string;
  access: AccessMode;
  approval: ApprovalMode;
  priority: number;
  position: number;
  pinned: boolean;
  depends_on: string[];
  status: TaskStatus;
  attempt: number;
  error: string | null;
  next_attempt_at: string | null;
  created_at: string;
  updated_at: string;
  started_at: string | null;
  finished_at: string | null;
  parent_session_id: string | null;
  job_type: string | null;
  branch: string | null;
}

/** What create_task reads. */
export interface TaskInput {
  workspace_id: string;
  title: string;
  prompt: string;
  provider_id: string;
  model_id: string;
  access: AccessMode;
  approval: ApprovalMode;
  priority: number;
  depends_on: string[];
  draft: boolean;
  branch: string | null;
}

export type CheckId =
  | "model_listed"
  | "tool_calls"
  | "tool_results"
  | "streamed_tool_calls"
  | "token_counts"
  | "json_replies"
  | "reasoning"
  | "context_window"
  | "long_prompt"
  | "prefix_cache"
  | "long_run"
  | "speed";
export type CheckState = "ok" | "missing" | "unknown" | "not_run";

export interface CheckResult {
  id: CheckId;
  state: CheckState;
  detail: string;
  advice: string | null;
}

export interface CompatReport {
  server: string;
  prompt_tokens_per_s: number | null;
  output_tokens_per_s: number | null;
  checks: CheckResult[];
  tested_at: string;
}

export interface RunningCompatCheck {
  model_id: string;
  check: CheckId | null;
}

/** One status change of a task, oldest first; `from_status` is null for its creation. */
export interface TaskEvent {
  task_id: string;
  from_status: TaskStatus | null;
  to_status: TaskStatus;
  note: string | null;
  at: string;
}

/** The state of one team job, from its stored row and the job registry. */
export interface TeamJobInfo {
  status: "running" | "done" | "declined" | "invalid" | "failed" | "cancelled" | "interrupted";
  tries: number;
  decision: "accepted" | "rejected" | "discarded" | "unreviewed" | null;
  owned_files: string[];
  waiting_for: string | null;
  failed_tests: boolean;
  /** What the leader said when it sent the job back; null before a rework. */
  feedback: string | null;
  reworkable: boolean;
  direct: boolean;
  direct_note: string | null;
  changed_files: string[];
  overran: boolean;
}

export type ActivityState = "idle" | "running" | "waiting" | "waiting_on_workers";

/** What one team model is doing for a workspace right now. */
export interface WorkerActivity {
  provider_id: string;
  model_id: string;
  state: ActivityState;
  job_type: string | null;
  job_id: string | null;
  since: string | null;
  elsewhere: boolean;
}
