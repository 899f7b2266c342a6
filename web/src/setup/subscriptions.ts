import type { UnlistenFn } from '../native';

/**
 * The event subscriptions a setup machine asked for, by the id it gave
 * each. Ending an id whose subscription has not stood yet ends it as soon
 * as it does.
 */
export class Subscriptions {
  private readonly live = new Map<number, UnlistenFn>();
  private readonly ended = new Set<number>();

  /** Keeps the subscription; false (and ended at once) when its end was already asked for. */
  add(id: number, unlisten: UnlistenFn): boolean {
    if (this.ended.delete(id)) {
      unlisten();
      return false;
    }
    this.live.set(id, unlisten);
    return true;
  }

  end(id: number): void {
    const unlisten = this.live.get(id);
    if (unlisten) {
      this.live.delete(id);
      unlisten();
    } else {
      this.ended.add(id);
    }
  }
}
