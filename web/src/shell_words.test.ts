import { expect, test } from "vitest";
import { shellQuote } from "./shell_words";

test.each([
  ["a plain word stays as it is", "notes.txt", "notes.txt"],
  ["an option stays as it is", "--max-count=3", "--max-count=3"],
  ["the empty word is quoted", "", "''"],
  ["a space is quoted", "two words", "'two words'"],
  ["a quote inside closes, escapes and reopens", "it's", "'it'\\''s'"],
  ["shell syntax is quoted", "$(rm -rf ~); `x` *", "'$(rm -rf ~); `x` *'"],
  ["a line break is quoted", "a\nb", "'a\nb'"],
])("%s", (_, word, quoted) => {
  expect(shellQuote(word)).toBe(quoted);
});
