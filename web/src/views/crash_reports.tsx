import { useState } from "preact/hooks";
import { errorText } from "../bridge";
import { bridge, useResync } from "../core";
import type { CrashReport } from "../types";
import { ConfirmDialog, Dialog } from "./dialog";

const KIND_TEXT: Record<string, string> = { panic: "Crash", hang: "Stopped responding", ui: "Page error" };
const kindText = (kind: string) => KIND_TEXT[kind] ?? kind;

export function CrashReportsView() {
  const [reports, setReports] = useState<CrashReport[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);

  const run = async (work: () => Promise<CrashReport[] | null>) => {
    try {
      const list = await work();
      if (list) setReports(list);
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  };
  useResync(() => run(() => bridge.invoke<CrashReport[]>("list_crash_reports")));

  const current = reports.find((r) => r.name === selected) ?? null;
  const open = (report: CrashReport) => {
    setSelected(report.name);
    if (report.seen) return;
    run(async () => {
      await bridge.invoke("mark_crash_report_seen", { name: report.name });
      return bridge.invoke<CrashReport[]>("list_crash_reports");
    }).then(() => setSelected(report.name.replace(/\.log$/, ".seen.log")));
  };
  const remove = (name: string) => run(() => bridge.invoke<CrashReport[]>("delete_crash_report", { name }));
  const clear = () => run(() => bridge.invoke<CrashReport[]>("clear_crash_reports"));
  const reveal = () => run(async () => (await bridge.invoke("reveal_crash_logs"), null));

  return (
    <div class="page split">
      <div class="page-head">
        <h1 class="page-title">Crash reports</h1>
        <div class="actions">
          {bridge.inWindow && (
            <button class="button" onClick={reveal}>
              Open folder
            </button>
          )}
          <button class="button danger" onClick={() => setClearing(true)} disabled={reports.length === 0}>
            Clear all
          </button>
        </div>
      </div>
      {error && <div class="field-error" role="alert">{error}</div>}
      {reports.length === 0 ? (
        <p class="muted">No reports. When something goes wrong that you can't see, Tavlen leaves a report here.</p>
      ) : (
        <div class="master-detail">
          <ul class="report-list">
            {reports.map((r) => (
              <li key={r.name}>
                <button class={r.name === selected ? "report active" : "report"} onClick={() => open(r)}>
                  <span class={r.seen ? "report-kind" : "report-kind unseen"}>{kindText(r.kind)}</span>
                  <span class="report-time">{r.created_at}</span>
                </button>
              </li>
            ))}
          </ul>
          <div class="report-body">
            {current ? (
              <>
                <div class="report-head">
                  <code>{current.name}</code>
                  <button class="button" onClick={() => remove(current.name)}>
                    Delete
                  </button>
                </div>
                <pre class="report-text">{current.text}</pre>
              </>
            ) : (
              <p class="muted">Choose a report to read it.</p>
            )}
          </div>
        </div>
      )}
      {clearing && (
        <ConfirmDialog title="Delete every crash report?" action="Delete all" onConfirm={clear} onClose={() => setClearing(false)}>
          <p class="muted">The report files are deleted from the data folder; this can't be undone.</p>
        </ConfirmDialog>
      )}
    </div>
  );
}

/** At start, offers the reports the user has not seen, one at a time; closing one marks it seen. */
export function CrashNotice() {
  const [queue, setQueue] = useState<CrashReport[]>([]);
  useResync(() =>
    bridge.invoke<CrashReport[]>("list_crash_reports").then(
      (list) => setQueue(list.filter((r) => !r.seen)),
      () => {},
    ),
  );
  const report = queue[0];
  if (!report) return null;
  const close = () => {
    bridge.invoke("mark_crash_report_seen", { name: report.name }).catch(() => {});
    setQueue((q) => q.slice(1));
  };
  return (
    <Dialog
      title={`${kindText(report.kind)} · ${report.created_at}`}
      onClose={close}
      actions={
        <>
          <a class="button" href="#/crash-reports" onClick={close}>
            All reports
          </a>
          <button class="button primary" onClick={close} data-autofocus>
            Close
          </button>
        </>
      }
    >
      <p class="muted">Tavlen left this report. It stays under Crash reports until you delete it.</p>
      <pre class="report-text small">{report.text}</pre>
    </Dialog>
  );
}
