// The frame's place for the settings view. Views read the shell's state and actions through
// useShell() (root/shell.tsx); this one renders nothing.
export function SettingsView(): null {
  return null;
}
