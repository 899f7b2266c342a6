import { openUrl } from '../native';

/** A web address the system browser may open: http or https only. */
export function externalWebUrl(href: string | null | undefined): string | null {
  if (!href) return null;
  try {
    const url = new URL(href, window.location.href);
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
    // A link back into the interface's own origin leads nowhere useful.
    if (url.origin === window.location.origin) return null;
    return url.href;
  } catch {
    return null;
  }
}

/** Opens `href` in the system browser when it is an outside web address. */
export function openExternal(href: string | null | undefined): void {
  const url = externalWebUrl(href);
  if (!url) return;
  openUrl(url).catch(() => {
    // The opener failing leaves the window as it was; there is nothing to retry.
  });
}

/**
 * The window shows the interface and nothing else: a click on any link,
 * wherever it came from, never navigates it. Outside web addresses open in
 * the system browser instead; every other link does nothing. Returns the
 * function that removes the guard.
 */
export function installLinkGuard(target: Document = document): () => void {
  const onClick = (event: MouseEvent) => {
    const anchor = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!anchor) return;
    event.preventDefault();
    // Only the main button opens; a middle click would open a second window.
    if (event.type === 'click' && event.button === 0) openExternal(anchor.getAttribute('href'));
  };
  target.addEventListener('click', onClick, true);
  target.addEventListener('auxclick', onClick, true);
  return () => {
    target.removeEventListener('click', onClick, true);
    target.removeEventListener('auxclick', onClick, true);
  };
}
