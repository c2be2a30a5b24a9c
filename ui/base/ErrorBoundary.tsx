import { Component, type ErrorInfo, type ReactNode } from "react";
import { recordCrashReport } from "./crash";
import { log } from "./log";

interface Props {
  children: ReactNode;
  fallback?: ReactNode;
}

interface State {
  error: Error | null;
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(String(value));
}

/** Keeps a failing view tree from taking down the views around it. */
export class ErrorBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: asError(error) };
  }

  componentDidCatch(thrown: unknown, info: ErrorInfo): void {
    const error = asError(thrown);
    const chain = info.componentStack ?? "";
    log.app.error("uncaught error:", error.message, chain);
    void recordCrashReport(error.message, error.stack || chain || "", "error-boundary");
  }

  private retry = () => this.setState({ error: null });

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return (
      <div role="alert" className="flex h-full items-center justify-center p-6 font-mono">
        <div className="flex w-full max-w-xl flex-col gap-3 rounded-lg border border-border-subtle bg-surface-1 p-6">
          <h2 className="text-lg font-semibold text-status-danger">Something went wrong</h2>
          <pre className="max-h-64 overflow-auto whitespace-pre-wrap rounded bg-surface-2 p-3 text-sm text-text-subtle">
            {error.message}
          </pre>
          <button
            type="button"
            onClick={this.retry}
            className="self-start rounded-md border border-input bg-secondary px-3 py-1.5 text-sm text-secondary-foreground hover:bg-accent"
          >
            try again
          </button>
        </div>
      </div>
    );
  }
}
