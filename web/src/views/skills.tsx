import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useResync } from "../core";
import type { SkillCatalog, SkillPack, SkillPackUpdate, SkillUpdateRow } from "../types";
import { Dialog } from "./dialog";
import { Markdown } from "./markdown";
import "./skills.css";

const ESSENTIALS = "tavlen-essentials";

/** The built-in copy: the essentials pack's folder without a git origin. */
const isBuiltIn = (pack: SkillPack) => pack.name === ESSENTIALS && pack.source_url === null;

const commitWord = (n: number) => (n === 1 ? "commit" : "commits");

/** The installed skill packs: installing one from a git URL, the built-in essentials pack, checking
 *  cloned packs for updates and updating one, removing a pack, and what the last scan of the skills
 *  folder could not read. Every skill command replies with
 *  the whole catalog, so each reply replaces the page's copy. */
export function SkillsView() {
  const [catalog, setCatalog] = useState<SkillCatalog | null>(null);
  const [current, setCurrent] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);

  /** Shows a catalog together with the essentials answer that belongs to it, so the card never shows
   *  the state of the folder before the change. A refusal of the catalog's command goes to the caller. */
  const show = async (reply: Promise<SkillCatalog>) => {
    const next = await reply;
    let answer: boolean | null = null;
    let failure: string | null = null;
    try {
      answer = await bridge.invoke<boolean>("essentials_current");
    } catch (e) {
      failure = errorText(e);
    }
    setCatalog(next);
    setCurrent(answer);
    setError(failure);
  };
  useResync(() => show(bridge.invoke<SkillCatalog>("list_skills")).catch((e) => setError(errorText(e))));
  const change = (name: string, args?: Record<string, unknown>) => show(bridge.invoke<SkillCatalog>(name, args));

  // What the last check found per pack, and what an update since then brought in (it replaces the
  // check's line for that pack).
  const [updates, setUpdates] = useState<Record<string, SkillUpdateRow> | null>(null);
  const [pulled, setPulled] = useState<Record<string, number>>({});
  const checker = useAction();
  const check = () =>
    checker.run(async () => {
      const rows = await bridge.invoke<SkillUpdateRow[]>("check_skill_updates");
      setUpdates(Object.fromEntries(rows.map((r) => [r.name, r])));
      setPulled({});
    });
  const update = async (name: string) => {
    let count = 0;
    await show(
      bridge.invoke<SkillPackUpdate>("update_skill_pack", { name }).then((reply) => {
        count = reply.pulled;
        return reply.catalog;
      }),
    );
    setPulled((p) => ({ ...p, [name]: count }));
  };

  return (
    <div class="page skills">
      <div class="page-head">
        <h1 class="page-title">Skills</h1>
      </div>
      <p class="muted skills-intro">
        Skills are instructions a model reads for one kind of work. A chat can use the skills you choose for it, and the model can load others
        by name when it needs them.
      </p>
      {error && <div class="field-error" role="alert">{error}</div>}
      <InstallForm onInstall={(url) => change("install_skill_pack", { url })} />
      <BuiltInCard shadowed={catalog?.packs.some((p) => p.skills.some((k) => k.name === "brainstorming")) ?? false} />
      <EssentialsCard
        installed={catalog?.packs.some((p) => p.name === ESSENTIALS) ?? false}
        current={current}
        onInstall={() => change("install_essentials")}
      />
      {catalog && (
        <>
          <div class="skills-packs-head skills-gap">
            <h2 class="section-title">Installed packs</h2>
            {catalog.packs.some((p) => p.source_url !== null) && (
              <button class="button" disabled={checker.busy} aria-busy={checker.busy} onClick={check}>
                {checker.busy ? "Checking…" : "Check for updates"}
              </button>
            )}
          </div>
          {checker.busy && (
            <p class="muted" role="status">
              Fetching each cloned pack from its origin; this can take up to a minute per pack.
            </p>
          )}
          {checker.error && <div class="field-error" role="alert">{checker.error}</div>}
          {catalog.packs.length === 0 ? (
            <p class="muted">No skill packs yet. Install one from a git URL, or the built-in essentials pack.</p>
          ) : (
            catalog.packs.map((p) => (
              <PackCard
                key={p.name}
                pack={p}
                check={updates?.[p.name] ?? null}
                pulled={pulled[p.name] ?? null}
                onUpdate={() => update(p.name)}
                onRemove={() => change("remove_skill_pack", { name: p.name })}
              />
            ))
          )}
          {catalog.problems.length > 0 && (
            <section class="skills-problems" aria-label="Problems">
              <h2 class="section-title">Problems</h2>
              <ul>
                {catalog.problems.map((text, i) => (
                  <li key={i}>{text}</li>
                ))}
              </ul>
            </section>
          )}
          <p class="muted skills-root">
            Skills folder: <code>{catalog.root}</code>
          </p>
        </>
      )}
    </div>
  );
}

function InstallForm({ onInstall }: { onInstall: (url: string) => Promise<void> }) {
  const [url, setUrl] = useState("");
  const { busy, error, run } = useAction();
  const submit = async (ev: Event) => {
    ev.preventDefault();
    if (await run(() => onInstall(url))) setUrl("");
  };
  return (
    <form class="skills-install" onSubmit={submit} aria-label="Install from URL" aria-busy={busy}>
      <label class="section-title" for="skills-url">
        Install from URL
      </label>
      <div class="skills-install-row">
        <input
          id="skills-url"
          class="input"
          placeholder="https://github.com/owner/skills.git"
          spellcheck={false}
          autocomplete="off"
          value={url}
          disabled={busy}
          aria-invalid={error !== null}
          aria-describedby={error ? "skills-url-error" : undefined}
          onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
        />
        <button type="submit" class="button primary" disabled={busy || url.trim() === ""}>
          {busy ? "Installing…" : "Install"}
        </button>
      </div>
      {busy && (
        <p class="muted" role="status">
          Cloning the repository…
        </p>
      )}
      {error && (
        <div id="skills-url-error" class="field-error" role="alert">
          {error}
        </div>
      )}
    </form>
  );
}

function EssentialsCard({ installed, current, onInstall }: { installed: boolean; current: boolean | null; onInstall: () => Promise<void> }) {
  const { busy, error, run } = useAction();
  const install = () => run(onInstall);
  return (
    <section class="skills-card essentials" aria-label="Tavlen essentials">
      <div class="page-head">
        <div>
          <h2 class="skills-pack-name">Tavlen essentials</h2>
          <p class="muted skills-line">Five short skills for everyday coding work, installed from Tavlen's own copy without any network.</p>
        </div>
        <div class="actions">
          {installed && current !== null && (
            <span class={current ? "tag" : "tag warn"} data-testid="essentials-state">
              {current ? "Current" : "Changed since it was installed"}
            </span>
          )}
          <button class="button" disabled={busy} onClick={install}>
            {installed ? "Reinstall" : "Install"}
          </button>
        </div>
      </div>
      {installed && current === false && (
        <p class="muted skills-line">Reinstalling replaces the pack's folder with the built-in copy; changes made in it are lost.</p>
      )}
      {error && <div class="field-error" role="alert">{error}</div>}
    </section>
  );
}

interface PackCardProps {
  pack: SkillPack;
  /** This pack's line of the last check for updates, if it was checked. */
  check: SkillUpdateRow | null;
  /** Commits the last update of this pack brought in, since the last check. */
  pulled: number | null;
  onUpdate: () => Promise<void>;
  onRemove: () => Promise<void>;
}

function PackCard({ pack, check, pulled, onUpdate, onRemove }: PackCardProps) {
  const [confirming, setConfirming] = useState(false);
  const { busy, error, run } = useAction();
  const updater = useAction();
  const remove = async () => {
    if (!(await run(onRemove))) setConfirming(false);
  };
  const behind = pulled === null ? check?.behind ?? null : null;
  const source = pack.source_url ?? (isBuiltIn(pack) ? "Built in" : "No git origin");
  return (
    <section class="skills-card" aria-label={pack.name} data-pack={pack.name}>
      <div class="page-head">
        <div>
          <h3 class="skills-pack-name">{pack.name}</h3>
          <p class="muted skills-line skills-source">{pack.source_url ? <code>{source}</code> : source}</p>
          <UpdateLine check={check} pulled={pulled} />
        </div>
        <div class="actions">
          {behind !== null && behind > 0 && (
            <button class="button primary" disabled={updater.busy} aria-busy={updater.busy} onClick={() => updater.run(onUpdate)}>
              {updater.busy ? "Updating…" : "Update"}
            </button>
          )}
          {!confirming && (
            <button class="button" onClick={() => setConfirming(true)}>
              Remove
            </button>
          )}
        </div>
      </div>
      {confirming && (
        <div class="skills-confirm" role="group" aria-label={`Remove ${pack.name}`}>
          <span>Remove {pack.name}? Its folder is deleted with everything in it.</span>
          <button class="button danger" disabled={busy} onClick={remove}>
            Remove pack
          </button>
          <button class="button" disabled={busy} onClick={() => setConfirming(false)} autoFocus>
            Cancel
          </button>
        </div>
      )}
      {error && <div class="field-error" role="alert">{error}</div>}
      {updater.error && (
        <div class="field-error" role="alert" data-testid="update-error">
          {updater.error}
        </div>
      )}
      {pack.skills.length === 0 ? (
        <p class="muted skills-line">This pack has no skills.</p>
      ) : (
        <table class="skills-table">
          <thead>
            <tr>
              <th>Skill</th>
              <th>Id</th>
              <th>Description</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {pack.skills.map((s) => (
              <tr key={s.id} data-skill={s.id}>
                <td>{s.name}</td>
                <td>
                  <code>{s.id}</code>
                </td>
                <td class="muted">{s.description}</td>
                <td>
                  <OpenSkill id={s.id} name={s.name} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </section>
  );
}

/** What is known of a pack's upstream: the last update's count, else the last check's answer. */
function UpdateLine({ check, pulled }: { check: SkillUpdateRow | null; pulled: number | null }) {
  let text: string;
  let tone = "muted";
  if (pulled !== null) text = pulled === 0 ? "Already up to date" : `Pulled ${pulled} ${commitWord(pulled)}`;
  else if (check === null) return null;
  else if (check.error !== null) {
    text = check.error;
    tone = "field-error";
  } else text = check.behind === 0 ? "Up to date" : `${check.behind} new ${commitWord(check.behind ?? 0)}`;
  return (
    <p class={`skills-line skills-update ${tone}`} data-testid="update-state">
      {text}
    </p>
  );
}

/** The skill every chat is offered without installing anything. */
function BuiltInCard({ shadowed }: { shadowed: boolean }) {
  return (
    <section class="skills-card" aria-label="Built in" data-pack="built-in">
      <div class="page-head">
        <div>
          <h2 class="skills-pack-name">Built in</h2>
          <p class="muted skills-line">Offered to every chat; nothing to install.</p>
        </div>
      </div>
      <table class="skills-table">
        <thead>
          <tr>
            <th>Skill</th>
            <th>Description</th>
            <th />
          </tr>
        </thead>
        <tbody>
          <tr data-skill="brainstorming">
            <td>brainstorming</td>
            <td class="muted">
              Tavlen's guide to exploring an idea with you before any code is written.
              {shadowed && " An installed skill of the same name takes its place."}
            </td>
            <td>
              <OpenSkill id="brainstorming" name="brainstorming" />
            </td>
          </tr>
        </tbody>
      </table>
    </section>
  );
}

interface SkillText {
  id: string;
  name: string;
  description: string;
  body: string;
}

/** Opens a skill's text, as a chat would load it, in the page's dialog. */
function OpenSkill({ id, name }: { id: string; name: string }) {
  const [text, setText] = useState<SkillText | null>(null);
  const { busy, error, run } = useAction();
  const open = () => run(async () => setText(await bridge.invoke<SkillText>("read_skill", { id })));
  return (
    <>
      <button class="button" disabled={busy} aria-label={`Open the skill ${name}`} onClick={open}>
        Open
      </button>
      {error && <div class="field-error" role="alert">{error}</div>}
      {text && (
        <Dialog
          title={text.name}
          onClose={() => setText(null)}
          actions={
            <button type="button" class="button" onClick={() => setText(null)}>
              Close
            </button>
          }
        >
          <p class="muted">
            <code>{text.id}</code> · {text.description}
          </p>
          <div class="skills-text">
            <Markdown text={text.body} />
          </div>
        </Dialog>
      )}
    </>
  );
}

/** A command started by a button: busy while it runs, and its refusal kept to show beside it. `run`
 *  tells whether the command succeeded. */
function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}
