import { describe, expect, it } from "vitest";
import { createLaterTask, inLaterTask, keepWhileSame, sameItems } from "./useStores";

describe("a selection from a store", () => {
  it("keeps handing back the first of equal readings, and the new one once it differs", () => {
    const keep = keepWhileSame<string[]>(sameItems);
    const first = ["a", "", "Alice"];
    expect(keep(first)).toBe(first);
    // Every change of the store makes a fresh array; an equal one is not news.
    expect(keep(["a", "", "Alice"])).toBe(first);
    const renamed = ["a", "", "Alicia"];
    expect(keep(renamed)).toBe(renamed);
    expect(keep(["a", "", "Alicia"])).toBe(renamed);
  });

  it.each([
    [[], [], true],
    [["a"], ["a"], true],
    [["a"], ["a", "b"], false],
    [["a", "b"], ["b", "a"], false],
    [[undefined], [undefined], true],
  ])("sameItems(%j, %j) is %s", (a, b, expected) => {
    expect(sameItems(a, b)).toBe(expected);
  });

  it("compares plain readings by identity unless told otherwise", () => {
    const keep = keepWhileSame<string | undefined>(Object.is);
    expect(keep(undefined)).toBeUndefined();
    expect(keep("Bob")).toBe("Bob");
    expect(keep(undefined)).toBeUndefined();
  });
});

describe("a store's signals as the views take them", () => {
  function source() {
    const listeners = new Set<() => void>();
    const subscribe = (listener: () => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    };
    return { subscribe, signal: () => listeners.forEach((l) => l()) };
  }

  it("hands the signals of one task to each listener once, in a later task", () => {
    const store = source();
    const tasks: (() => void)[] = [];
    const subscribe = inLaterTask(store.subscribe, (run) => tasks.push(run));
    const heard: string[] = [];
    subscribe(() => heard.push("a"));
    subscribe(() => heard.push("b"));
    store.signal();
    store.signal();
    expect(heard).toEqual([]);
    expect(tasks).toHaveLength(1);
    tasks.shift()!();
    expect(heard).toEqual(["a", "b"]);
    // The next change is news again.
    store.signal();
    tasks.shift()!();
    expect(heard).toEqual(["a", "b", "a", "b"]);
  });

  it("tells a listener nothing once it has unsubscribed, even of a signal already given", () => {
    const store = source();
    const tasks: (() => void)[] = [];
    const subscribe = inLaterTask(store.subscribe, (run) => tasks.push(run));
    const heard: string[] = [];
    const stop = subscribe(() => heard.push("gone"));
    subscribe(() => heard.push("kept"));
    store.signal();
    stop();
    store.signal();
    tasks.forEach((run) => run());
    expect(heard).toEqual(["kept"]);
  });
});

describe("the views' redraw task", () => {
  function source() {
    const listeners = new Set<() => void>();
    const subscribe = (listener: () => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    };
    return { subscribe, signal: () => listeners.forEach((l) => l()) };
  }

  it("takes the signals of several stores and the jobs queued beside them in one task and one batch", () => {
    const tasks: (() => void)[] = [];
    const heard: string[] = [];
    const later = createLaterTask(
      (run) => tasks.push(run),
      (run) => {
        heard.push("batch:");
        run();
        heard.push(":batch");
      },
    );
    const messages = source();
    const unread = source();
    inLaterTask(messages.subscribe, later)(() => heard.push("messages"));
    inLaterTask(unread.subscribe, later)(() => heard.push("unread"));
    messages.signal();
    later(() => heard.push("composer"));
    unread.signal();
    messages.signal();
    expect(tasks).toHaveLength(1);
    tasks.shift()!();
    expect(heard).toEqual(["batch:", "messages", "composer", "unread", ":batch"]);
    // A job queued while the task runs waits for the next one.
    later(() => later(() => heard.push("next")));
    tasks.shift()!();
    expect(heard.at(-1)).toBe(":batch");
    expect(tasks).toHaveLength(1);
    tasks.shift()!();
    expect(heard.slice(-2)).toEqual(["next", ":batch"]);
  });

  it("runs the other jobs when one fails, and then reports the failure", () => {
    const tasks: (() => void)[] = [];
    const later = createLaterTask((run) => tasks.push(run));
    const ran: string[] = [];
    later(() => {
      throw new Error("broken view");
    });
    later(() => ran.push("after"));
    expect(() => tasks.shift()!()).toThrow("broken view");
    expect(ran).toEqual(["after"]);
  });
});
