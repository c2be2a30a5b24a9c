import { memo, type ButtonHTMLAttributes, type ReactNode } from "react";
import { cn } from "../../base/cn";

export const ScreenFrame = memo(function ScreenFrame({ children }: { children: ReactNode }) {
  return (
    <main className="flex h-full items-center justify-center overflow-y-auto bg-surface-0 p-6 font-mono text-foreground">
      <div className="flex w-full max-w-sm flex-col gap-5">{children}</div>
    </main>
  );
});

export const Heading = memo(function Heading({ tagline = true }: { tagline?: boolean }) {
  return (
    <header className="flex flex-col items-center gap-1 text-center">
      <h1 className="text-4xl font-bold tracking-tight text-text-strong">corvalin</h1>
      {tagline && <p className="text-sm text-text-subtle">Peer to peer comms system</p>}
    </header>
  );
});

export function PrimaryButton({ className, ...props }: ButtonHTMLAttributes<HTMLButtonElement>) {
  return (
    <button
      {...props}
      className={cn(
        "w-full rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground transition-opacity hover:opacity-90 disabled:opacity-50",
        className,
      )}
    />
  );
}

/**
 * What the user types here (the identity's name and password) is no web
 * site's login: no browser or password manager is to offer to keep it or
 * fill it in. "off" is the standard word; the rest are the common password
 * managers' own.
 */
export const NOT_FOR_PASSWORD_MANAGERS = {
  autoComplete: "off",
  "data-1p-ignore": "true",
  "data-lpignore": "true",
  "data-bwignore": "true",
  "data-form-type": "other",
} as const;

interface FieldProps {
  type: "text" | "password";
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  maxLength?: number;
  autoFocus?: boolean;
}

export function Field({ onChange, ...props }: FieldProps) {
  return (
    <input
      {...props}
      {...NOT_FOR_PASSWORD_MANAGERS}
      aria-label={props.placeholder}
      onChange={(event) => onChange(event.target.value)}
      className="w-full rounded-md border border-input bg-surface-1 px-3 py-2 text-sm text-foreground placeholder:text-text-subtle focus:outline-2 focus:outline-offset-1"
    />
  );
}
