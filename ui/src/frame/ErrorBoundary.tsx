import { Component, type ComponentChildren } from "preact";

export function FatalError() {
  return (
    <div class="fatal-error">
      <h1>The launcher hit a snag.</h1>
      <p>The error details are in the developer console.</p>
      <button type="button" class="k-btn k-btn--go" onClick={() => window.location.reload()}>
        Reload launcher
      </button>
    </div>
  );
}

interface BoundaryState {
  failed: boolean;
}

export class ErrorBoundary extends Component<{ children: ComponentChildren }, BoundaryState> {
  override state: BoundaryState = { failed: false };

  static override getDerivedStateFromError(): BoundaryState {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: unknown): void {
    console.error("Launcher UI failed", error, info);
  }

  override render() {
    return this.state.failed ? <FatalError /> : this.props.children;
  }
}
