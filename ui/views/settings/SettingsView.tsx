// The settings pane. It holds only form state: every control reads and
// writes the component that owns the setting or calls a back-end command;
// the checks and labels come from settingsModel.

import { PanelLeftOpen } from "lucide-react";
import { memo, useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import * as commands from "../../base/commands";
import { CrashReportStore } from "../../base/crash";
import { isIOS } from "../../base/platform";
import type { CrashReportPayload } from "../../base/records";
import { errorText } from "../../base/shell";
import { readTheme, toggleTheme } from "../../base/theme";
import { AudioDevicePrefs, type AudioDeviceList } from "../../services/calls/audioDevices";
import { clearKnownServers, clearPreferredServer, getPreferredServer, getServerList } from "../../services/discovery/serverList";
import { recordRotation } from "../../services/identity/retiredIds";
import { useNetwork } from "../../services/network/NetworkProvider";
import { NotificationService, NotificationSound } from "../../services/notifications";
import { groupsStore } from "../../stores/groups";
import { MessageStore } from "../../stores/messages";
import { HeaderButton } from "../common/HeaderButton";
import { NOT_FOR_PASSWORD_MANAGERS } from "../identity/parts";
import { copyReported } from "../peerInfo/peerInfoModel";
import { UpdatesSection } from "../updates/UpdatesSection";
import {
  checkDisplayName,
  CRASH_REPORTING_TEXT,
  crashReportsNewestFirst,
  crashToggleLabel,
  deviceLabel,
  MAX_DISPLAY_NAME,
  runRotation,
  SAVED_MARK_MS,
  serverLines,
  themeButtonLabel,
  type RotationForm,
} from "./settingsModel";

const dangerButton = "rounded bg-status-danger px-3 py-1 text-xs text-primary-foreground disabled:opacity-50";
const plainButton = "rounded border border-input px-3 py-1 text-xs hover:bg-surface-2 disabled:opacity-50";
const field = "w-full rounded border border-input bg-surface-0 px-2 py-1 text-xs";

function Section({ title, children, testId }: { title: string; children: ReactNode; testId?: string }) {
  return (
    <section data-testid={testId} className="border-b border-border-subtle px-4 py-3">
      <h3 className="mb-2 text-xs font-bold uppercase tracking-wide text-text-subtle">{title}</h3>
      {children}
    </section>
  );
}

/** A mark that shows for `ms` after each `show`. */
function useTimedMark(ms: number): [boolean, () => void, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const show = useCallback(() => {
    setOn(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setOn(false), ms);
  }, [ms]);
  const hide = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setOn(false);
  }, []);
  return [on, show, hide];
}

/** A "Confirm"/"Cancel" pair in place of its button while open. */
function Confirmable({
  button,
  text,
  confirmLabel = "Confirm",
  buttonClass = dangerButton,
  onConfirm,
}: {
  button: string;
  text: string;
  confirmLabel?: string;
  buttonClass?: string;
  /** Resolves true when the confirmation may close. */
  onConfirm: () => Promise<boolean> | boolean;
}) {
  const [open, setOpen] = useState(false);
  if (!open)
    return (
      <button type="button" className={buttonClass} onClick={() => setOpen(true)}>
        {button}
      </button>
    );
  return (
    <div className="flex flex-col gap-2">
      {text !== "" && <p className="text-xs">{text}</p>}
      <div className="flex gap-2">
        <button
          type="button"
          className={dangerButton}
          onClick={() => {
            void Promise.resolve(onConfirm()).then((close) => {
              if (close) setOpen(false);
            });
          }}
        >
          {confirmLabel}
        </button>
        <button type="button" className={plainButton} onClick={() => setOpen(false)}>
          Cancel
        </button>
      </div>
    </div>
  );
}

function RotateIdentitySection() {
  const net = useNetwork();
  const [open, setOpen] = useState(false);
  const [form, setForm] = useState<RotationForm>({ currentPassword: "", newUsername: "", newPassword: "", confirmPassword: "" });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const set = (key: keyof RotationForm) => (event: React.ChangeEvent<HTMLInputElement>) => setForm((f) => ({ ...f, [key]: event.target.value }));

  const confirm = async () => {
    setError(null);
    setBusy(true);
    const problem = await runRotation(form, {
      rotate: (current, username, password) => commands.rotateIdentity(current, username, password),
      broadcast: (oldKey, newKey, signature) => net.broadcastKeyRotation(oldKey, newKey, signature),
      adoptNewId: async (oldKey, newKey) => {
        await recordRotation(oldKey, newKey);
        await groupsStore.replaceMember(oldKey, newKey);
      },
      reload: (afterMs) => setTimeout(() => window.location.reload(), afterMs),
    });
    if (problem !== null) {
      setError(problem);
      setBusy(false);
    }
  };

  if (!open)
    return (
      <Section title="Rotate Identity">
        <p className="mb-2 text-xs text-text-subtle">Generate a new keypair for a compromised device. Connected peers will be notified of the rotation.</p>
        <button type="button" className={dangerButton} onClick={() => setOpen(true)}>
          Rotate keypair
        </button>
      </Section>
    );
  return (
    <Section title="Rotate Identity">
      <form
        className="flex flex-col gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          void confirm();
        }}
      >
        <input type="password" aria-label="Current password" placeholder="Current password" {...NOT_FOR_PASSWORD_MANAGERS} className={field} value={form.currentPassword} onChange={set("currentPassword")} />
        <input type="text" aria-label="New username" placeholder="New username" {...NOT_FOR_PASSWORD_MANAGERS} className={field} value={form.newUsername} onChange={set("newUsername")} />
        <input type="password" aria-label="New password" placeholder="New password (min 8 characters)" {...NOT_FOR_PASSWORD_MANAGERS} className={field} value={form.newPassword} onChange={set("newPassword")} />
        <input type="password" aria-label="Confirm new password" placeholder="Confirm new password" {...NOT_FOR_PASSWORD_MANAGERS} className={field} value={form.confirmPassword} onChange={set("confirmPassword")} />
        {error && (
          <p role="alert" data-testid="rotation-error" className="text-xs text-status-danger">
            {error}
          </p>
        )}
        <div className="flex gap-2">
          <button type="submit" className={dangerButton} disabled={busy}>
            {busy ? "Rotating..." : "Confirm rotation"}
          </button>
          <button type="button" className={plainButton} onClick={() => setOpen(false)}>
            Cancel
          </button>
        </div>
      </form>
    </Section>
  );
}

function AudioDevicesSection() {
  const [devices, setDevices] = useState<AudioDeviceList | null>(null);
  const [input, setInput] = useState(() => AudioDevicePrefs.getAudioInputDeviceId() ?? "");
  const [output, setOutput] = useState(() => AudioDevicePrefs.getAudioOutputDeviceId() ?? "");
  return (
    <Section title="Audio Devices">
      {devices === null ? (
        <button type="button" className={plainButton} onClick={() => void AudioDevicePrefs.listAudioDevices().then(setDevices)}>
          Load audio devices
        </button>
      ) : (
        <div className="flex flex-col gap-2 text-xs">
          <label className="flex flex-col gap-1">
            Microphone
            <select
              className={field}
              value={input}
              onChange={(event) => {
                setInput(event.target.value);
                AudioDevicePrefs.setAudioInputDeviceId(event.target.value);
              }}
            >
              <option value="">System default</option>
              {devices.inputs.map((device) => (
                <option key={device.deviceId} value={device.deviceId}>
                  {deviceLabel(device, "Microphone")}
                </option>
              ))}
            </select>
          </label>
          <label className="flex flex-col gap-1">
            Speaker
            <select
              className={field}
              value={output}
              onChange={(event) => {
                setOutput(event.target.value);
                AudioDevicePrefs.setAudioOutputDeviceId(event.target.value);
              }}
            >
              <option value="">System default</option>
              {devices.outputs.map((device) => (
                <option key={device.deviceId} value={device.deviceId}>
                  {deviceLabel(device, "Speaker")}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
    </Section>
  );
}

function CrashReportCard({ report }: { report: CrashReportPayload }) {
  return (
    <div className="rounded border border-border-subtle p-2 text-xs">
      <p className="flex flex-wrap gap-2 text-text-subtle">
        <span>{new Date(report.timestamp * 1000).toLocaleString()}</span>
        <span className="rounded bg-surface-2 px-1">{report.source}</span>
        <span>v{report.appVersion}</span>
        <span>{report.os}</span>
      </p>
      <p className="font-bold text-status-danger">{report.error}</p>
      {report.stack !== "" && <pre className="mt-1 max-h-32 overflow-auto rounded bg-surface-1 p-1 text-[10px]">{report.stack}</pre>}
    </div>
  );
}

function CrashReportingSection() {
  useSyncExternalStore(CrashReportStore.subscribe, CrashReportStore.getVersion, CrashReportStore.getVersion);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    void CrashReportStore.loadCrashReportingEnabled();
    void CrashReportStore.loadCrashReports();
  }, []);
  const reports = CrashReportStore.getCrashReports();
  return (
    <Section title="Crash Reporting" testId="crash-reporting">
      <p className="mb-2 text-xs text-text-subtle">{CRASH_REPORTING_TEXT}</p>
      <label className="mb-2 flex items-center gap-2 text-xs">
        <input
          type="checkbox"
          checked={CrashReportStore.isCrashReportingEnabled()}
          onChange={(event) => void CrashReportStore.setCrashReportingEnabled(event.target.checked)}
        />
        Record crash reports on this device
      </label>
      <div className="flex flex-wrap items-start gap-2">
        <button type="button" className={plainButton} onClick={() => setOpen((o) => !o)}>
          {crashToggleLabel(open, reports.length)}
        </button>
        {reports.length > 0 && (
          <Confirmable button="Clear reports" text="" buttonClass="rounded px-3 py-1 text-xs text-status-danger hover:bg-surface-2" onConfirm={async () => (await CrashReportStore.clearCrashReports(), true)} />
        )}
      </div>
      {open && (
        <div className="mt-2 flex max-h-64 flex-col gap-2 overflow-y-auto">
          {reports.length === 0 ? (
            <p className="text-xs text-text-subtle">No crash reports recorded.</p>
          ) : (
            crashReportsNewestFirst(reports).map((report) => <CrashReportCard key={report.id} report={report} />)
          )}
        </div>
      )}
    </Section>
  );
}

export const SettingsView = memo(function SettingsView({
  onClose,
  onToggleSidebar,
  sidebarOpen,
}: {
  onClose: () => void;
  onToggleSidebar?: () => void;
  sidebarOpen: boolean;
}) {
  const net = useNetwork();
  const identity = net.identity;
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [saved, showSaved, hideSaved] = useTimedMark(SAVED_MARK_MS);
  const [keysCleared, showKeysCleared] = useTimedMark(SAVED_MARK_MS);
  const [keyCopied, showKeyCopied] = useTimedMark(SAVED_MARK_MS);
  const [servers, setServers] = useState<string[]>([]);
  const [preferred, setPreferred] = useState<string | null>(null);
  const [notifications, setNotifications] = useState(() => NotificationService.getNotificationsEnabled());
  const [sounds, setSounds] = useState(() => NotificationSound.getSoundsEnabled());
  const [theme, setTheme] = useState(() => readTheme());

  useEffect(() => {
    if (!identity) return;
    setName(identity.display_name);
    setServers(getServerList());
    setPreferred(getPreferredServer());
  }, [identity]);

  const saveName = async () => {
    const checked = checkDisplayName(name);
    if (!checked.ok) {
      hideSaved();
      setError(checked.error);
      return;
    }
    // A new save clears the last one's mark, so a failure never stands beside "Saved".
    hideSaved();
    setSaving(true);
    setError(null);
    try {
      await net.updateDisplayName(checked.name);
      showSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <div data-testid="settings-view" className="flex h-full min-w-0 flex-1 flex-col bg-surface-0 font-mono">
      <header className="flex items-center gap-2 border-b border-border-subtle bg-surface-1 px-3 py-2">
        {onToggleSidebar && !sidebarOpen && (
          <HeaderButton label="Open sidebar" onClick={onToggleSidebar}>
            <PanelLeftOpen className="size-4" />
          </HeaderButton>
        )}
        <h2 className="font-bold">settings</h2>
        <button
          type="button"
          aria-label="Close settings"
          title="Close settings"
          onClick={onClose}
          className="ml-auto rounded px-2 py-0.5 text-base leading-none text-text-subtle hover:bg-surface-2 hover:text-foreground"
        >
          ×
        </button>
      </header>
      <div className="min-h-0 flex-1 overflow-y-auto">
        <Section title="Display Name">
          <div className="flex gap-2">
            <input
              aria-label="Display name"
              placeholder="Display name"
              maxLength={MAX_DISPLAY_NAME}
              className={field}
              value={name}
              onChange={(event) => setName(event.target.value)}
            />
            <button type="button" className={plainButton} disabled={saving} onClick={() => void saveName()}>
              {saving ? "..." : "Save"}
            </button>
          </div>
          {saved && <p className="mt-1 text-xs text-status-success">Saved</p>}
          {error && (
            <p role="alert" data-testid="settings-error" className="mt-1 text-xs text-status-danger">
              {error}
            </p>
          )}
        </Section>

        {identity && (
          <Section title="Identity">
            <p className="text-xs text-text-subtle">{identity.fingerprint}</p>
            <div className="mt-1 flex items-center gap-2">
              <code data-testid="own-public-key" className="min-w-0 flex-1 truncate text-xs">
                {identity.public_key}
              </code>
              <button
                type="button"
                className={plainButton}
                onClick={() => void copyReported(identity.public_key).then((ok) => ok && showKeyCopied())}
              >
                {keyCopied ? "Copied" : "Copy"}
              </button>
            </div>
          </Section>
        )}

        <RotateIdentitySection />

        <Section title="Discovery Nodes">
          <ul className="text-xs">
            {serverLines(servers, preferred).map((line) => (
              <li key={line.url} className="truncate">
                {line.url}
                {line.preferred && <span className="text-status-success"> (preferred)</span>}
              </li>
            ))}
          </ul>
          <div className="mt-2 flex gap-2">
            {servers.length > 1 && (
              <button
                type="button"
                className={plainButton}
                onClick={() => {
                  clearKnownServers();
                  setServers(getServerList());
                }}
              >
                Reset to primary
              </button>
            )}
            {preferred !== null && (
              <button
                type="button"
                className={plainButton}
                onClick={() => {
                  clearPreferredServer();
                  setPreferred(null);
                }}
              >
                Clear preference
              </button>
            )}
          </div>
        </Section>

        <Section title="Notifications">
          <label className="flex items-center gap-2 text-xs">
            <input
              type="checkbox"
              checked={notifications}
              onChange={(event) => {
                NotificationService.setNotificationsEnabled(event.target.checked);
                setNotifications(event.target.checked);
              }}
            />
            {isIOS ? "Notifications" : "Desktop notifications"}
          </label>
          <label className="mt-1 flex items-center gap-2 text-xs">
            <input
              type="checkbox"
              checked={sounds}
              onChange={(event) => {
                NotificationSound.setSoundsEnabled(event.target.checked);
                setSounds(event.target.checked);
              }}
            />
            Notification sounds
          </label>
        </Section>

        <Section title="Theme">
          <button type="button" className={plainButton} onClick={() => setTheme(toggleTheme())}>
            {themeButtonLabel(theme)}
          </button>
        </Section>

        <AudioDevicesSection />

        <CrashReportingSection />

        {!isIOS && (
          <Section title="Updates" testId="settings-updates">
            <UpdatesSection />
          </Section>
        )}

        <Section title="Clear Messages">
          <Confirmable
            button="Delete all messages"
            text="Permanently delete all chat history."
            onConfirm={async () => {
              await MessageStore.clearAllMessages();
              return true;
            }}
          />
        </Section>

        <section className="m-4 rounded border border-status-danger p-3">
          <h3 className="mb-2 text-xs font-bold uppercase tracking-wide text-status-danger">Danger Zone</h3>
          <div className="mb-3">
            <p className="mb-1 text-xs font-bold">Clear Known Keys</p>
            <Confirmable
              button="Delete all known keys"
              text="Remove all TOFU-pinned peer keys. Keys will be re-pinned on next connection."
              onConfirm={async () => {
                try {
                  await commands.dbClearKnownKeys();
                  showKeysCleared();
                  return true;
                } catch (err) {
                  setError(errorText(err));
                  return false;
                }
              }}
            />
            {keysCleared && (
              <p role="status" data-testid="keys-cleared" className="mt-1 text-xs text-status-success">
                All known keys deleted
              </p>
            )}
          </div>
          <div>
            <p className="mb-1 text-xs font-bold">Reset Identity</p>
            <Confirmable
              button="Reset identity"
              text="Delete your identity and return to setup. You can re-enter the same username and password to get the same keypair back."
              confirmLabel="Confirm reset"
              onConfirm={async () => {
                try {
                  await commands.resetIdentity();
                  window.location.reload();
                } catch (err) {
                  window.alert(errorText(err));
                }
                return false;
              }}
            />
          </div>
        </section>
      </div>
    </div>
  );
});

export default SettingsView;
