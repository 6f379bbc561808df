import type { Unlisten } from "./bridge";

// Ends subscriptions made with `listen`, whether or not they have completed
// yet: safe from a clean-up that runs after the component has gone. A
// subscription that failed has nothing to end.
export function unlistenAll(subscriptions: Iterable<Promise<Unlisten>>): void {
  for (const subscription of subscriptions) {
    void subscription.then((unlisten) => unlisten(), () => {});
  }
}
