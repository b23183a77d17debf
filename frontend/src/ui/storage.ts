// The web view's local storage, or none where reading it fails (the defaults then apply).
export function pageStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
