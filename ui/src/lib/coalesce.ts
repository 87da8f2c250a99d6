// Runs a job at most once at a time: a request while it runs asks for one
// more run after it, however many requests came meanwhile. Each request's
// promise settles with the first run that started after the request, so a
// caller that waits sees a result at least as new as its request.

export function coalesced<T>(job: () => Promise<T>): () => Promise<T> {
  let running = false;
  // the run after the current one, once somebody asked for it
  let next: { promise: Promise<T>; resolve: (v: T) => void; reject: (e: unknown) => void } | null = null;

  const start = (): Promise<T> => {
    running = true;
    let run: Promise<T>;
    try {
      run = job();
    } catch (e) {
      run = Promise.reject(e);
    }
    const after = () => {
      const waiting = next;
      next = null;
      if (waiting) start().then(waiting.resolve, waiting.reject);
      else running = false;
    };
    run.then(after, after);
    return run;
  };

  return () => {
    if (!running) return start();
    if (!next) {
      let resolve!: (v: T) => void;
      let reject!: (e: unknown) => void;
      const promise = new Promise<T>((res, rej) => {
        resolve = res;
        reject = rej;
      });
      next = { promise, resolve, reject };
    }
    return next.promise;
  };
}
