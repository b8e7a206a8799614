import { describe, expect, it } from "vitest";
import type { TeamJobInfo } from "../types";
import { decisionText } from "./team_job_text";

const info = (patch: Partial<TeamJobInfo>): TeamJobInfo => ({
  status: "done",
  tries: 1,
  decision: null,
  owned_files: [],
  waiting_for: null,
  failed_tests: false,
  feedback: null,
  reworkable: false,
  direct: false,
  direct_note: null,
  changed_files: [],
  overran: false,
  ...patch,
});

describe("decisionText", () => {
  it.each<[Partial<TeamJobInfo>, string | null]>([
    [{}, null],
    [{ tries: 2 }, "sent back (try 2 of 2)"],
    [{ decision: "accepted" }, "accepted"],
    [{ decision: "accepted", failed_tests: true }, "tests failed"],
    [{ decision: "rejected" }, "rejected"],
    // A reply that ended undecided had the result in hand: the card never calls that "discarded".
    [{ decision: "discarded" }, "read by the leader without review; its changes were not applied"],
    [{ decision: "unreviewed", direct: true }, "kept without the leader's review"],
  ])("%j reads %j", (patch, text) => {
    expect(decisionText(info(patch))).toBe(text);
  });
});
