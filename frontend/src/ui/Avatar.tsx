import { useEffect, useState } from 'react';

// An account's picture, or the first letter of its login in upper case when there is none or
// it does not load. Only https pictures are asked for (the page's policy allows no other
// outside images).
export function Avatar({ url, login, size = 24 }: { url: string; login: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  useEffect(() => setFailed(false), [url]);
  const initial = Array.from(login)[0]?.toUpperCase() ?? '?';
  if (!url.startsWith('https://') || failed) {
    return (
      <span className="avatar avatar-initial" style={{ width: size, height: size }} aria-hidden="true">
        {initial}
      </span>
    );
  }
  return (
    <img
      className="avatar"
      src={url}
      alt=""
      width={size}
      height={size}
      referrerPolicy="no-referrer"
      onError={() => setFailed(true)}
    />
  );
}
