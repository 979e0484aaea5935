import { render } from "preact";
import "./frame/frame.css";
import "./styles/page.css";
import { AppRoot } from "./frame/AppRoot";
import { preloadArtFromStart } from "./frame/art";
import { runEffectsPromptlyWhileHidden } from "./frame/effects";
import { ErrorBoundary } from "./frame/ErrorBoundary";

runEffectsPromptlyWhileHidden();
preloadArtFromStart();

const root = document.getElementById("root");
if (root) {
  render(
    <ErrorBoundary>
      <AppRoot />
    </ErrorBoundary>,
    root,
  );
}
