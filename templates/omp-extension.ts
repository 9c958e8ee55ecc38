// Velmora for OMP (oh-my-pi): registers the `velmora` provider at kiv's local
// proxy. OMP runs the key command itself and runs it again after a 401.
import type { ExtensionAPI } from "@oh-my-pi/pi-coding-agent";

// `kiv setup omp --apply` rewrites these three lines for your install and plan.
const DEFAULT_BASE_URL = "http://127.0.0.1:47821";
const DEFAULT_KIV_BIN = "kiv";
const CONTEXT_WINDOW = 262144;

const PROVIDER_ID = "velmora";

function baseUrl(): string {
  return (process.env.KIV_BASE_URL?.trim() || DEFAULT_BASE_URL).replace(/\/+$/, "");
}

function kivBin(): string {
  return process.env.KIV_BIN?.trim() || DEFAULT_KIV_BIN;
}

// Quotes a path for OMP's shell: safe characters stay, anything else goes in
// single quotes with each inner single quote written as '\''.
function shellQuote(text: string): string {
  if (/^[A-Za-z0-9_@%+=:,./\\-]+$/.test(text)) return text;
  return `'${text.replace(/'/g, "'\\''")}'`;
}

export default function velmoraExtension(pi: ExtensionAPI): void {
  pi.registerProvider(PROVIDER_ID, {
    baseUrl: `${baseUrl()}/v1`,
    api: "openai-completions",
    apiKey: `!${shellQuote(kivBin())} token`,
    models: [
      {
        id: "qwen3.8-27b",
        name: "Qwen 3.8 27B (Velmora)",
        reasoning: true,
        input: ["text"],
        cost: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0 },
        contextWindow: CONTEXT_WINDOW,
        maxTokens: Math.min(32768, Math.floor(CONTEXT_WINDOW / 4)),
      },
    ],
  });
}
