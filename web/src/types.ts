// Records as the core sends them (snake_case keys, as stored).

export type Theme = "system" | "light" | "dark";
export type GitHubSource = "none" | "gh_cli" | "token";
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
