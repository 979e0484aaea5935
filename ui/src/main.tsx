import { render } from "preact";
import "./frame/frame.css";
import "./styles/page.css";
import { AppRoot } from "./frame/AppRoot";
import { ErrorBoundary } from "./frame/ErrorBoundary";

const root = document.getElementById("root");
if (root) {
  render(
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>,
    root,
  );
}
