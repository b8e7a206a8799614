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
