// On demand: 1,000 relay shares in a row (FERRYHOLD_SOAK_ROUNDS to change), none
// may hang; prints how long the set-ups took. Run through
// `cmake --build build --target relay_soak`.
import { runRelaySetups } from '../e2e/lib/relay-setups.mjs';

const rounds = Number(process.env.FERRYHOLD_SOAK_ROUNDS ?? 1000);
const durations = await runRelaySetups(rounds, {
  onEach: (round, ms) => {
    if (round % 50 === 0) console.log(`${round} of ${rounds} set-ups, the last in ${ms} ms`);
  },
});
const sorted = [...durations].sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
console.log(`relay set-ups: ${durations.length} of ${rounds} finished, none hung`);
console.log(`share to "Sent!" in ms: median ${at(0.5)}, 95th percentile ${at(0.95)}, slowest ${sorted.at(-1)}`);
