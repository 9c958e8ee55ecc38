// Velmora for OpenCode: registers the `velmora` provider at kiv's local proxy.
// The key is kiv's local proxy key, which `kiv token` prints; it only works
// with that proxy on this computer. The proxy adds the day pass itself.
import type { Plugin, PluginModule } from "@opencode-ai/plugin"
import { execFile } from "node:child_process"

export const PROVIDER_ID = "velmora"
export const MODEL_ID = "qwen3.8-27b"

// `kiv setup opencode --apply` rewrites these three lines for your install and plan.
const DEFAULT_BASE_URL = "http://127.0.0.1:47821"
const DEFAULT_KIV_BIN = "kiv"
const CONTEXT_WINDOW = 262144

const TOKEN_TIMEOUT_MS = 30_000
const LOCAL_KEY_PREFIX = "kiv-local-"

// KIV_BASE_URL wins over the address setup wrote; the result always ends in /v1.
export function defaultBaseURL(): string {
  const configured = process.env.KIV_BASE_URL?.trim() || DEFAULT_BASE_URL
  const base = configured.replace(/\/+$/, "")
  return base.endsWith("/v1") ? base : `${base}/v1`
}

function kivBin(): string {
  return process.env.KIV_BIN?.trim() || DEFAULT_KIV_BIN
}

// Runs `kiv token`, which starts the proxy when needed, and returns the key.
// The key itself is never put into an error message.
export function runKivToken(bin: string): Promise<string> {
  return new Promise((resolve, reject) => {
    execFile(bin, ["token"], { timeout: TOKEN_TIMEOUT_MS, windowsHide: true }, (error, stdout, stderr) => {
      if (error) {
        if ((error as NodeJS.ErrnoException).code === "ENOENT") {
          reject(new Error(`Velmora: \`${bin}\` not found. Install the kiv CLI or set KIV_BIN.`))
          return
        }
        const detail = String(stderr ?? "").trim() || error.message
        reject(new Error(`Velmora: \`kiv token\` failed: ${detail}`))
        return
      }
      const key = String(stdout ?? "").trim()
      if (!key.startsWith(LOCAL_KEY_PREFIX) || /\s/.test(key)) {
        reject(new Error("Velmora: `kiv token` printed something that isn't kiv's local key. Update kiv."))
        return
      }
      resolve(key)
    })
  })
}

// One cached key; concurrent callers share a single `kiv token` run.
function createCredentialSource() {
  let cached: string | undefined
  let pending: Promise<string> | undefined
  return {
    async get(): Promise<string> {
      if (cached) return cached
      if (!pending) {
        pending = runKivToken(kivBin())
          .then((key) => {
            cached = key
            return key
          })
          .finally(() => {
            pending = undefined
          })
      }
      return pending
    },
    // Drops the key only when it is still the one that failed.
    invalidate(stale: string): void {
      if (cached === stale) cached = undefined
    },
  }
}

type CredentialSource = ReturnType<typeof createCredentialSource>
const credentials = createCredentialSource()

// Sets the local key on every request. A failed send or a 401 gets one more
// try with a fresh key, when the body can be sent again.
export function createKivFetch(source: CredentialSource, baseFetch: typeof fetch = fetch): typeof fetch {
  const send = async (input: RequestInfo | URL, init: RequestInit | undefined, key: string) => {
    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined))
    headers.set("authorization", `Bearer ${key}`)
    return baseFetch(input, { ...init, headers })
  }
  const kivFetch = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const canRetry = !(input instanceof Request)
    const key = await source.get()
    let response: Response
    try {
      response = await send(input, init, key)
    } catch (error) {
      if (!canRetry) throw error
      source.invalidate(key)
      return send(input, init, await source.get())
    }
    if (response.status !== 401 || !canRetry) return response
    await response.body?.cancel().catch(() => undefined)
    source.invalidate(key)
    return send(input, init, await source.get())
  }
  return kivFetch as typeof fetch
}

export const VelmoraPlugin: Plugin = async () => {
  const kivFetch = createKivFetch(credentials)
  return {
    // Fills provider.velmora; what the user's own configuration already sets wins.
    async config(config) {
      const cfg = config as Record<string, any>
      cfg.provider ??= {}
      const provider = (cfg.provider[PROVIDER_ID] ??= {})
      provider.npm ??= "@ai-sdk/openai-compatible"
      provider.name ??= "Velmora"
      provider.options ??= {}
      provider.options.baseURL ??= defaultBaseURL()
      provider.options.fetch = kivFetch
      provider.models ??= {}
      provider.models[MODEL_ID] ??= {
        name: "Qwen 3.8 27B",
        tool_call: true,
        limit: { context: CONTEXT_WINDOW, output: Math.min(32768, Math.floor(CONTEXT_WINDOW / 4)) },
      }
    },
    async "chat.headers"(input, output) {
      const providerID = (input as any)?.model?.providerID ?? (input as any)?.provider?.info?.id
      if (providerID !== PROVIDER_ID) return
      output.headers["authorization"] = `Bearer ${await credentials.get()}`
    },
  }
}

const plugin: PluginModule = { id: PROVIDER_ID, server: VelmoraPlugin }
export default plugin
