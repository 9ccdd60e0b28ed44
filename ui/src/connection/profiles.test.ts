import { describe, expect, it } from "vitest";
import { providerKeyReady, type ApiStatus } from "./api";
import { effortLabel, generationProfiles, pickerProfiles, providerNotice } from "./profiles";

describe("profiles", () => {
  it("keeps the hidden profiles out of every picker", () => {
    const hidden = ["openrouter-gemma-26b", "openrouter-gemma", "openrouter-inkling", "openrouter-laguna", "openrouter-apodex"];
    expect(generationProfiles.map((profile) => profile.id)).toEqual(expect.arrayContaining(hidden));
    expect(pickerProfiles.filter((profile) => hidden.includes(profile.id))).toEqual([]);
    expect(pickerProfiles.length + hidden.length).toBe(generationProfiles.length);
  });

  it("orders the picker by the leading word, then by the whole label", () => {
    const labels = pickerProfiles.map((profile) => profile.modelLabel);
    const claude = labels.filter((label) => label.startsWith("Claude"));
    expect(claude).toEqual(["Claude Fable 5.1", "Claude Haiku 5.5", "Claude Opus 5.5", "Claude Sonnet 5", "Claude Sonnet 5.5"]);
    expect(labels.indexOf("Apodex 1.1 Mini · OpenRouter Free")).toBe(-1);
    expect(labels[0].startsWith("Claude")).toBe(true);
  });

  const effortCases: [string, string, string][] = [
    ["openrouter", "auto", "default"],
    ["zai_general", "auto", "default"],
    ["openai", "low", "light"],
    ["openai", "medium", "mid"],
    ["anthropic", "medium", "medium"],
    ["openai", "xhigh", "xhigh"],
  ];
  for (const [provider, effort, label] of effortCases) {
    it(`effortLabel(${provider}, ${effort}) = ${label}`, () => expect(effortLabel(provider, effort)).toBe(label));
  }

  it("shows a notice only beside the models that need one", () => {
    expect(providerNotice("gemini-3.6-flash")).toContain("Google Free Tier");
    expect(providerNotice("liquid/lfm-2.5-2.6b:free")).toContain("LFM Free");
    expect(providerNotice("glm-5.3")).toBe("");
  });
});

describe("providerKeyReady", () => {
  const status = (overrides: Partial<ApiStatus>): ApiStatus => ({
    settings: { origin: "https://k.example", profile: "zai", effort: "high" },
    provider: "zai_general",
    model: "glm-5.3-flash",
    kovraKey: true,
    providerKey: true,
    workspaceId: "w",
    activeRequests: 0,
    providers: [],
    ...overrides,
  });
  const cases: { name: string; status: ApiStatus; provider: string; ready: boolean }[] = [
    { name: "configured entry", status: status({ providers: [{ provider: "openai", configured: true }] }), provider: "openai", ready: true },
    {
      name: "configured entry with a key issue",
      status: status({ providers: [{ provider: "openai", configured: true, credentialIssue: "ไม่ใช่ key ของ OpenAI" }] }),
      provider: "openai",
      ready: false,
    },
    { name: "entry says not configured", status: status({ providers: [{ provider: "zai_general", configured: false }] }), provider: "zai_general", ready: false },
    { name: "no entry, current provider with key", status: status({}), provider: "zai_general", ready: true },
    { name: "no entry, another provider", status: status({}), provider: "google", ready: false },
  ];
  for (const c of cases) it(c.name, () => expect(providerKeyReady(c.status, c.provider)).toBe(c.ready));
});
