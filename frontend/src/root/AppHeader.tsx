import type { GitHubUser } from '../backend/records';
import { Avatar } from '../ui/Avatar';
import { DependencyPill } from '../ui/DependencyPill';
import { onHeaderDoubleClick } from '../ui/header';
import { Mark } from '../ui/Mark';
import type { Pill, ViewId } from './screen';

const NAVIGATION: Array<{ view: ViewId; label: string }> = [
  { view: 'inbox', label: 'Inbox' },
  { view: 'archive', label: 'Archived' },
  { view: 'sources', label: 'Sources' },
];

export interface AppHeaderProps {
  view: ViewId;
  pills: Pill[];
  account?: GitHubUser;
  navigate: (view: ViewId) => void;
}

// Above every view: the mark (to the inbox), the primary navigation, the tools' pills and the
// account chip (to the settings).
export function AppHeader({ view, pills, account, navigate }: AppHeaderProps) {
  const login = account?.login ?? '';
  return (
    <header className="app-header" onDoubleClick={onHeaderDoubleClick}>
      <button type="button" className="brand" onClick={() => navigate('inbox')} aria-label="Tamberlow inbox">
        <Mark />
        <span className="brand-name">Tamberlow</span>
      </button>
      <nav className="primary-nav" aria-label="Primary">
        {NAVIGATION.map((item) => (
          <button
            key={item.view}
            type="button"
            className={`nav-item${view === item.view ? ' nav-item-current' : ''}`}
            aria-current={view === item.view ? 'page' : undefined}
            onClick={() => navigate(item.view)}
          >
            {item.label}
          </button>
        ))}
      </nav>
      <div className="header-spacer" />
      <div className="header-pills">
        {pills.map((pill) => (
          <DependencyPill key={pill.name} pill={pill} />
        ))}
      </div>
      <button type="button" className="account-chip" onClick={() => navigate('settings')} title="Settings">
        <Avatar url={account?.avatarUrl ?? ''} login={login || '?'} />
        <span className="account-name">{account?.name || login || 'GitHub account'}</span>
        {login && <span className="account-login">@{login}</span>}
      </button>
    </header>
  );
}
