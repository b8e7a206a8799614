// A team job's state and the leader's decision in the words its card shows.
import type { TeamJobInfo } from "../types";

const STATUS_TEXT: Record<TeamJobInfo["status"], string> = {
  running: "running",
  done: "done",
  declined: "the worker declined",
  invalid: "the answer did not fit the job",
  failed: "failed",
  cancelled: "stopped before it finished",
  interrupted: "interrupted by a restart",
};

/** Where the job stands, in the words the card shows. */
export function jobStateText(info: TeamJobInfo): string {
  if (info.status === "running") return info.waiting_for !== null ? `waiting for a slot on ${info.waiting_for}` : "running";
  return STATUS_TEXT[info.status] ?? info.status;
}

/** The leader's decision on the job in the card's words: a rework shows as sent back with its try until
 *  the job is decided again; null while nothing was decided. */
export function decisionText(info: TeamJobInfo): string | null {
  if (info.decision === "accepted") return info.failed_tests ? "tests failed" : "accepted";
  // The reply ended without the leader deciding: it had the result, but nobody reviewed it.
  if (info.decision === "discarded") return "read by the leader without review; its changes were not applied";
  if (info.decision === "unreviewed") return "kept without the leader's review";
  if (info.decision !== null) return info.decision;
  if (info.tries > 1) return `sent back (try ${info.tries} of 2)`;
  return null;
}
