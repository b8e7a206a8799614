import { render } from "preact";
import { App } from "./app";
import { bridge } from "./core";
import { installErrorReporting } from "./errors";
import "./styles.css";

installErrorReporting();
// The bridge as the page uses it, for the inspector and the window's GUI tests. It grants nothing
// new: any script of the page can reach the same message handler.
Object.defineProperty(window, "tavlenBridge", { value: bridge });
render(<App />, document.getElementById("app")!);
