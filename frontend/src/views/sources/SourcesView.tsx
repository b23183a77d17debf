import { RefreshCw, Search } from 'lucide-react';

import type { Organization, Repository } from '../../backend/records';
import { openSSOLink } from '../../links';
import { Avatar } from '../../ui/Avatar';
import { ErrorBanner } from '../../ui/ErrorBanner';
import {
  ACCESSIBLE,
  INCLUDED,
  blockedNotice,
  emptyText,
  findOrganization,
  hasEntry,
  includedCountText,
  includedList,
  isBlocked,
  isPersonalScope,
  listHeading,
  loadingText,
  organizationEntry,
  organizationStatusText,
  ownerCount,
  pageFooter,
  personalCountText,
  repositoryKey,
  repositoryRowState,
  searchPlaceholder,
  syncProgressText,
  visibleRepositories,
  type ScopeView,
} from './rules';
import { useSources, type SourcesModel } from './useSources';

// Where the reviewer chooses what feeds the inbox: whole organizations and single
// repositories, browsed by scope (everything the account reaches, one owner, or what is
// included). Saving stores the selections, refreshes the inbox and returns to it.
export function SourcesView() {
  const m = useSources();
  const organizations = m.source?.organizations ?? [];
  const organization = findOrganization(organizations, m.scope);
  const view: ScopeView = {
    scope: m.scope,
    personal: isPersonalScope(m.scope, m.account),
    organization,
    search: m.search,
  };
  const blocked = organizations.filter((o) => isBlocked(o));
  const notice = blockedNotice(blocked);
  const headingCount = m.scope === INCLUDED ? String(m.included.length) : m.page ? String(m.page.totalCount) : '–';

  return (
    <div className="sources">
      <div className="view-heading">
        <div>
          <h1>Repository sources</h1>
          <p className="muted">
            Choose where Tamberlow should look for open pull requests. Repositories are only fetched when you open a PR.
          </p>
        </div>
        <div className="view-heading-actions">
          <button
            type="button"
            className="button"
            onClick={() => void m.refreshAccess()}
            disabled={m.refreshingAccess || m.sync.running}
          >
            <RefreshCw size={14} className={m.refreshingAccess || m.sync.running ? 'spin' : undefined} aria-hidden="true" />{' '}
            Refresh access
          </button>
          <span className="counter sources-count">{includedCountText(m.included.length)}</span>
          <button
            type="button"
            className="button button-primary"
            onClick={() => void m.save()}
            disabled={m.saving || m.included.length === 0}
          >
            Save sources
          </button>
        </div>
      </div>

      {m.error && <ErrorBanner message={m.error} />}

      <div className="sources-body">
        <OwnersColumn m={m} organizations={organizations} />
        <section className="panel sources-list" aria-labelledby="sources-list-heading">
          <div className="sources-list-heading">
            <h2 id="sources-list-heading">{listHeading(view)}</h2>
            <span className="counter" data-testid="list-count">
              {headingCount}
            </span>
          </div>
          {m.scope === ACCESSIBLE && m.sync.running && (
            <div className="sources-sync" role="status">
              <RefreshCw size={14} className="spin" aria-hidden="true" />
              <strong>Refreshing repository access</strong>
              <span className="muted">{syncProgressText(m.sync)}</span>
            </div>
          )}
          {m.scope === ACCESSIBLE && notice && (
            <div className="warning-banner" role="status">
              <div>
                <strong>Some organization repositories are not searchable</strong>
                <p>{notice}</p>
              </div>
            </div>
          )}
          <label className="search-field">
            <Search size={14} aria-hidden="true" />
            <input
              type="search"
              value={m.search}
              placeholder={searchPlaceholder(m.scope)}
              aria-label={searchPlaceholder(m.scope)}
              onChange={(e) => m.setSearch(e.target.value)}
            />
          </label>
          {m.scope === INCLUDED ? <IncludedList m={m} /> : <RepositoryList m={m} view={view} />}
        </section>
      </div>
    </div>
  );
}

function OwnersColumn({ m, organizations }: { m: SourcesModel; organizations: Organization[] }) {
  const user = m.accountUser;
  return (
    <nav className="panel sources-owners" aria-label="Repository owners">
      <h2 className="sources-group">Repository scope</h2>
      <ul className="owner-rows">
        <li>
          <button
            type="button"
            className="owner-row"
            aria-pressed={m.scope === ACCESSIBLE}
            onClick={() => m.chooseScope(ACCESSIBLE)}
          >
            <span className="owner-name">All accessible</span>
            {m.scope === ACCESSIBLE && m.page && <span className="counter">{m.page.totalCount}</span>}
          </button>
        </li>
        <li>
          <button
            type="button"
            className="owner-row"
            aria-pressed={m.scope === INCLUDED}
            onClick={() => m.chooseScope(INCLUDED)}
          >
            <span className="owner-name">Included sources</span>
            <span className="counter">{m.included.length}</span>
          </button>
        </li>
      </ul>

      <h2 className="sources-group">Repository owners</h2>
      <h3 className="sources-subgroup">Personal account</h3>
      {user && (
        <ul className="owner-rows">
          <li>
            <button
              type="button"
              className="owner-row"
              aria-pressed={isPersonalScope(m.scope, user.login)}
              onClick={() => m.chooseScope(user.login)}
            >
              <Avatar url={user.avatarUrl} login={user.login} size={22} />
              <span className="owner-name">{user.login}</span>
              <span className="owner-detail muted">{personalCountText(ownerCount(m.ownerCounts, user.login))}</span>
            </button>
          </li>
        </ul>
      )}
      <h3 className="sources-subgroup">Organizations</h3>
      {m.ownersError && (
        <div className="owners-error" role="alert">
          <strong>Owners unavailable</strong>
          <p>{`${m.ownersError} Saved sources still work.`}</p>
          <button type="button" className="button" onClick={() => void m.retryOwners()} disabled={m.retryingOwners}>
            <RefreshCw size={14} className={m.retryingOwners ? 'spin' : undefined} aria-hidden="true" /> Retry
          </button>
        </div>
      )}
      <ul className="owner-rows">
        {organizations.map((org) => (
          <OrganizationRow key={org.login} m={m} org={org} />
        ))}
      </ul>
      {!m.source && !m.ownersError && <p className="muted">Loading owners…</p>}
    </nav>
  );
}

function OrganizationRow({ m, org }: { m: SourcesModel; org: Organization }) {
  const entry = organizationEntry(org.login);
  const status = org.accessStatus || 'available';
  return (
    <li className="organization-row" data-organization={org.login} data-access={status}>
      <button
        type="button"
        className="owner-row"
        aria-pressed={m.scope.toLowerCase() === org.login.toLowerCase()}
        onClick={() => m.chooseScope(org.login)}
      >
        <Avatar url={org.avatarUrl} login={org.login} size={22} />
        <span className="owner-name">{org.login}</span>
        <span className="owner-detail muted">{organizationStatusText(org, ownerCount(m.ownerCounts, org.login))}</span>
      </button>
      {status === 'ssoRequired' && org.ssoUrl ? (
        <button type="button" className="button" onClick={() => void openSSOLink(org.ssoUrl).catch(() => {})}>
          Authorize
        </button>
      ) : status === 'denied' ? (
        <span className="badge badge-failed">Denied</span>
      ) : (
        <label className="include-all">
          <input
            type="checkbox"
            checked={hasEntry(m.included, entry)}
            aria-label={`Include every repository from ${org.login}`}
            onChange={(e) => m.toggle(entry, e.target.checked)}
          />
          Include all
        </label>
      )}
    </li>
  );
}

function IncludedList({ m }: { m: SourcesModel }) {
  if (m.included.length === 0) {
    return <p className="sources-empty muted">Select a repository or include an organization to build your review inbox.</p>;
  }
  const list = includedList(m.included, m.source?.repositories ?? [], m.search);
  return (
    <ul className="repository-rows" aria-label="Included sources">
      {list.organizations.map((o) => (
        <li key={o.entry} className="repository-row" data-entry={o.entry}>
          <div className="repository-row-body">
            <strong>{o.login}</strong>
            <span className="muted">Every active repository in this organization</span>
          </div>
          <button type="button" className="button" onClick={() => m.toggle(o.entry, false)}>
            Remove
          </button>
        </li>
      ))}
      {list.repositories.map((r) => (
        <li key={r.entry} className="repository-row" data-entry={r.entry}>
          <div className="repository-row-body">
            <strong>{r.key}</strong>
            <span className="muted">{r.description || 'Repository'}</span>
          </div>
          <button type="button" className="button" onClick={() => m.toggle(r.entry, false)}>
            Remove
          </button>
        </li>
      ))}
    </ul>
  );
}

function RepositoryList({ m, view }: { m: SourcesModel; view: ScopeView }) {
  const shown = visibleRepositories(m.page);
  if (shown.length === 0) {
    return (
      <p className="sources-empty muted" role={m.loading ? 'status' : undefined}>
        {m.loading ? loadingText(view) : emptyText(view)}
      </p>
    );
  }
  return (
    <>
      <ul className="repository-rows" aria-label={listHeading(view)}>
        {shown.map((repo) => (
          <RepositoryRow key={repositoryKey(repo)} m={m} repo={repo} />
        ))}
      </ul>
      <div className="show-more">
        <span>{pageFooter(view, shown.length, m.page?.totalCount ?? 0)}</span>
        {m.page?.hasNextPage && (
          <button type="button" className="button" onClick={() => void m.loadMore()} disabled={m.loading}>
            Load 50 more
          </button>
        )}
      </div>
    </>
  );
}

function RepositoryRow({ m, repo }: { m: SourcesModel; repo: Repository }) {
  const state = repositoryRowState(repo, m.included);
  const name = `${repo.ref.owner}/${repo.ref.name}`;
  return (
    <li className="repository-row" data-repository={name}>
      <label className="repository-row-body repository-check">
        <input
          type="checkbox"
          checked={state.checked}
          disabled={state.disabled}
          aria-label={`Include ${name}`}
          onChange={(e) => m.toggle(state.entry, e.target.checked)}
        />
        <span className="repository-row-text">
          <strong>{name}</strong>
          <span className="muted">{state.detail}</span>
        </span>
      </label>
      {repo.isPrivate && <span className="badge">Private</span>}
    </li>
  );
}
