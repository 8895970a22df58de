// The speed shown beside a running download. The runtime reports each block
// as it lands on disk, and with several ranges at once the reports come in
// bursts a fraction of a millisecond apart, so the gap between two reports
// says nothing about the rate. The speed is measured over a window of at
// least kSpeedWindowMs instead: the runtime holds back at most a quarter of a
// second of each range's bytes, so over two seconds the rate is off by at
// most an eighth.

export const kSpeedWindowMs = 2000;
/** How long without a report before the bytes are taken as standing still. */
export const kStallCheckMs = 1000;

interface Sample {
  time: number;
  completed: number;
}

/** Exponential smoothing of the byte rate; the first rate is taken as it is. */
export function smoothSpeed(speed: number, rate: number): number {
  return speed > 0 ? 0.7 * speed + 0.3 * rate : rate;
}

/** Turns progress reports into a smoothed speed in bytes per second (0 until the reports span the window). */
export function createSpeedMeter(windowMs = kSpeedWindowMs) {
  let samples: Sample[] = [];
  let speed = 0;

  return function report(time: number, completed: number): number {
    const last = samples.at(-1);
    // Bytes that went back belong to another attempt: measure afresh.
    if (last && (completed < last.completed || time < last.time)) samples = [];
    samples.push({ time, completed });
    // Keep the newest sample that is at least a window old as the start.
    while (samples.length > 1 && samples[1].time <= time - windowMs) samples.shift();
    const start = samples[0];
    const span = time - start.time;
    if (span >= windowMs) speed = smoothSpeed(speed, ((completed - start.completed) / span) * 1000);
    return speed;
  };
}
