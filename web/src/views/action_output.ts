// What a tool action's card shows of what the model read back.

/** What the model read back, without its first line when that line is what the card's result line
 *  already says ("exit code 0" above "exit code 0 in 0.2 s"). */
export function afterResultLine(output: string, result: string | null): string {
  const end = output.indexOf("\n");
  const first = end < 0 ? output : output.slice(0, end);
  if (result === null || first === "" || (result !== first && !result.startsWith(`${first} `))) return output;
  return end < 0 ? "" : output.slice(end + 1);
}
