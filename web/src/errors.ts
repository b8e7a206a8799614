// Uncaught errors of the page become "ui" crash reports in the core, so that a
// fault the user never saw still leaves a trace. At most ten distinct errors per
// page load: a fault in a render loop must not flood the report folder.
import { bridge } from "./core";

const MAX_REPORTS = 10;
const reported = new Set<string>();

export function reportPageError(source: string, error: unknown) {
  const message =
    error instanceof Error ? error.message : typeof error === "string" ? error : safeJson(error) ?? String(error);
  const stack = error instanceof Error && error.stack ? error.stack : "(no stack)";
  const key = `${message}\n${stack}`;
  if (reported.has(key) || reported.size >= MAX_REPORTS) return;
  reported.add(key);
  const detail = [
    `Source: ${source}`,
    `Page: ${location.href}`,
    `User agent: ${navigator.userAgent}`,
    "",
    "Stack:",
    stack,
  ].join("\n");
  bridge.invoke("report_ui_error", { message, detail }).catch(() => {
    // Nowhere left to report to; the console still has it.
  });
}

function safeJson(value: unknown): string | null {
  try {
    return JSON.stringify(value);
  } catch {
    return null;
  }
}

export function installErrorReporting() {
  window.addEventListener("error", (ev) => {
    const where = ev.filename ? `${ev.filename}:${ev.lineno}:${ev.colno}` : "window";
    reportPageError(`uncaught error at ${where}`, ev.error ?? ev.message);
  });
  window.addEventListener("unhandledrejection", (ev) => {
    reportPageError("unhandled promise rejection", ev.reason);
  });
}
