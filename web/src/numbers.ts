/** Token counts read the same on every page: whole numbers with thousands grouped ("32,768 tokens"),
 *  never rounded to "33k", so a limit and a count can be compared digit for digit. */
export const countText = (n: number) => n.toLocaleString("en-US");

export const tokensText = (n: number) => `${countText(n)} tokens`;
