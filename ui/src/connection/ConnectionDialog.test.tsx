// @vitest-environment jsdom
import { bridge } from "../test/installFakeBridge";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { kDefaultOrigin, type ApiStatus } from "./api";
import { ConnectionDialog, keysLeftWith, keysStayWith, kServerFirst } from "./ConnectionDialog";
import { SettingsHost } from "./SettingsHost";

const kProviders = ["anthropic", "openai", "zai_general", "openrouter", "deepseek", "zai_coding", "google"];

function makeStatus(configured: string[] = [], slots: string[] = kProviders): ApiStatus {
  return {
    settings: { origin: "https://kovra.example", profile: "zai", effort: "high", providerSlots: [...slots] },
    provider: "zai_general",
    model: "glm-5.3-flash",
    kovraKey: true,
    providerKey: configured.includes("zai_general"),
    workspaceId: "workspace-1",
    activeRequests: 0,
    providers: kProviders.map((provider) => ({ provider, configured: configured.includes(provider) })),
  };
}

/** The native side as far as the dialog needs it: stores slots and keys, answers with the status. */
function serveConnection() {
  let stored = makeStatus();
  bridge.handlers.api_status = () => stored;
  bridge.handlers.configure_connection = ({ settings }) => {
    const next = settings as ApiStatus["settings"];
    stored = makeStatus(
      stored.providers.filter((entry) => entry.configured).map((entry) => entry.provider),
      next.providerSlots,
    );
    stored.settings.origin = next.origin;
    return stored;
  };
  bridge.handlers.save_provider_credential = ({ provider }) => {
    const configured = stored.providers.filter((entry) => entry.configured).map((entry) => entry.provider);
    stored = makeStatus([...configured, provider as string], stored.settings.providerSlots);
    return stored;
  };
  return () => stored;
}

interface ServerKeys {
  kovraKey: boolean;
  providers: string[];
}

/** The native side with its keys kept per server, as the keyring keeps them: each status reports
 * the keys of the origin stored at that moment. */
function serveKeysPerServer(keys: Record<string, ServerKeys>) {
  let origin = "https://kovra.example";
  let slots = [...kProviders];
  const keysOf = () => (keys[origin] ??= { kovraKey: false, providers: [] });
  const status = (): ApiStatus => {
    const next = makeStatus(keysOf().providers, slots);
    next.settings.origin = origin;
    next.kovraKey = keysOf().kovraKey;
    return next;
  };
  bridge.handlers.api_status = status;
  bridge.handlers.configure_connection = ({ settings }) => {
    origin = (settings as ApiStatus["settings"]).origin;
    slots = [...((settings as ApiStatus["settings"]).providerSlots ?? kProviders)];
    return status();
  };
  bridge.handlers.prompt_credential = () => {
    keysOf().kovraKey = true;
    return status();
  };
  bridge.handlers.save_provider_credential = ({ provider }) => {
    keysOf().providers.push(provider as string);
    return status();
  };
}

/** Types an origin into its field and saves it, until the save has ended with the origin stored. */
async function storeOrigin(origin: string) {
  fireEvent.change(screen.getByLabelText("Kovra server"), { target: { value: origin } });
  fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
  await waitFor(() => {
    expect(screen.getByLabelText("ปิดการตั้งค่า")).toHaveProperty("disabled", false);
    expect(screen.getByText("บันทึกการเชื่อมต่อ")).toHaveProperty("disabled", true);
  });
}

function keyField(row: number): HTMLInputElement {
  return screen.getByLabelText(`API Key Provider ${row}`) as HTMLInputElement;
}

function rowOf(row: number): HTMLElement {
  return keyField(row).closest(".provider-credential-row") as HTMLElement;
}

/** Types or pastes a key the way a browser does: it stops at the field's maxLength, if any. */
function typeKey(row: number, key: string) {
  const field = keyField(row);
  const value = field.maxLength >= 0 ? key.slice(0, field.maxLength) : key;
  fireEvent.input(field, { target: { value } });
}

beforeEach(() => bridge.reset());
afterEach(() => cleanup());

describe("provider keys", () => {
  const visible = Array.from({ length: 5120 }, (_, i) => String.fromCharCode(33 + (i % 94))).join("");
  const cases: { name: string; key: string; accepted: boolean }[] = [
    { name: "5,120 visible ASCII characters", key: visible, accepted: true },
    { name: "5,121 characters", key: `${visible}x`, accepted: false },
    { name: "a key with a space", key: "sk-abc def", accepted: false },
    { name: "a key with a Thai letter", key: "sk-abcก", accepted: false },
    { name: "an empty key", key: "", accepted: false },
  ];
  for (const c of cases) {
    it(`${c.accepted ? "accepts" : "refuses"} ${c.name}`, async () => {
      serveConnection();
      render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={() => {}} />);
      typeKey(2, c.key);
      fireEvent.click(within(rowOf(2)).getByText("บันทึก"));
      if (c.accepted) {
        await waitFor(() => expect(within(rowOf(2)).getByText("บันทึก API key แล้ว")).toBeTruthy());
        expect(bridge.commands("save_provider_credential")).toEqual([{ provider: "openai", key: c.key }]);
      } else {
        expect(within(rowOf(2)).getByRole("status").textContent).toBe("ยังไม่ได้บันทึก · ใส่ API key ที่ไม่มีช่องว่าง");
        expect(bridge.calls).toEqual([]);
      }
    });
  }

  it("never echoes the key into the page: not in the markup, not in a status, gone after the save", async () => {
    serveConnection();
    const key = "sk-live-UNIQUE-0123456789";
    const seen: ApiStatus[] = [];
    const { container } = render(<ConnectionDialog status={makeStatus()} changed={(s) => seen.push(s)} close={() => {}} />);
    typeKey(4, key);
    expect(container.innerHTML).not.toContain(key);
    fireEvent.click(within(rowOf(4)).getByText("บันทึก"));
    await waitFor(() => expect(within(rowOf(4)).getByText("บันทึก API key แล้ว")).toBeTruthy());
    expect(bridge.commands("save_provider_credential")).toEqual([{ provider: "openrouter", key }]);
    expect(keyField(4).value).toBe("");
    expect(keyField(4).readOnly).toBe(true);
    expect(keyField(4).placeholder).toBe("*".repeat(32));
    expect(container.innerHTML).not.toContain(key);
    expect(seen.length).toBeGreaterThan(0);
    expect(JSON.stringify(seen)).not.toContain(key);
  });

  it("keeps the key in its field and tells why when the save fails, then reloads the status", async () => {
    serveConnection();
    bridge.handlers.save_provider_credential = () => {
      throw { status: null, code: "PROVIDER_KEY_MISMATCH", message: "Key นี้เป็นของ Provider อื่น", outcome: "not_sent", body: null };
    };
    const key = "sk-ant-api03-abc";
    const { container } = render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={() => {}} />);
    typeKey(1, key);
    fireEvent.click(within(rowOf(1)).getByText("บันทึก"));
    await waitFor(() =>
      expect(within(rowOf(1)).getByRole("status").textContent).toBe(
        "ยังไม่ยืนยันการบันทึก · PROVIDER_KEY_MISMATCH · Key นี้เป็นของ Provider อื่น · ผลคำขอ: not_sent",
      ),
    );
    expect(keyField(1).value).toBe(key);
    expect(container.innerHTML).not.toContain(key);
    expect(bridge.commands("api_status")).toHaveLength(1);
  });

  it("reports a save that the returned status does not confirm", async () => {
    const stored = serveConnection();
    bridge.handlers.save_provider_credential = () => stored();
    render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={() => {}} />);
    typeKey(5, "sk-deepseek-1");
    fireEvent.click(within(rowOf(5)).getByText("บันทึก"));
    await waitFor(() => expect(within(rowOf(5)).getByRole("status").textContent).toBe("ยังยืนยันการบันทึก API key ไม่ได้"));
  });

  it("moving a provider swaps two rows, and the next save stores the new order first", async () => {
    serveConnection();
    render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={() => {}} />);
    typeKey(1, "typed-in-row-1");
    fireEvent.change(within(rowOf(3)).getByRole("combobox"), { target: { value: "anthropic" } });
    expect((within(rowOf(1)).getByRole("combobox") as HTMLSelectElement).value).toBe("zai_general");
    expect((within(rowOf(3)).getByRole("combobox") as HTMLSelectElement).value).toBe("anthropic");
    expect(keyField(1).value).toBe("");

    typeKey(3, "sk-ant-api03-key");
    fireEvent.click(within(rowOf(3)).getByText("บันทึก"));
    await waitFor(() => expect(within(rowOf(3)).getByText("บันทึก API key แล้ว")).toBeTruthy());
    expect(bridge.calls.map((call) => call.cmd)).toEqual(["configure_connection", "save_provider_credential"]);
    expect(bridge.commands("configure_connection")[0]).toMatchObject({
      settings: { providerSlots: ["zai_general", "openai", "anthropic", "openrouter", "deepseek", "zai_coding", "google"] },
    });
  });

  it("offers no key action after an origin edit until the new origin is stored", async () => {
    serveConnection();
    render(<ConnectionDialog status={makeStatus(["openai"])} changed={() => {}} close={() => {}} />);
    typeKey(1, "sk-ant-typed");
    fireEvent.change(screen.getByLabelText("Kovra server"), { target: { value: "https://other.example" } });
    expect(keyField(1).value).toBe("");
    const kovraRow = document.querySelector(".credential-row") as HTMLElement;
    expect(within(kovraRow).getByText("ยังไม่ตั้งค่า")).toBeTruthy();
    expect(within(kovraRow).getByText("ตั้ง key")).toHaveProperty("disabled", true);
    expect(within(rowOf(1)).getByText("บันทึก")).toHaveProperty("disabled", true);
    expect(within(rowOf(2)).getByLabelText("ลบ key Provider 2")).toHaveProperty("disabled", true);
    expect(keyField(1).disabled).toBe(true);

    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    await waitFor(() => expect(within(rowOf(1)).getByText("บันทึก")).toHaveProperty("disabled", false));
    expect(bridge.commands("configure_connection")[0]).toMatchObject({ settings: { origin: "https://other.example" } });
  });

  it("asks for the server before any key while the built-in origin, which names no server, is stored", async () => {
    serveConnection();
    const unset = makeStatus(["openai"]);
    unset.settings.origin = kDefaultOrigin;
    render(<ConnectionDialog status={unset} changed={() => {}} close={() => {}} />);
    expect(screen.getByText(kServerFirst)).toBeTruthy();
    const kovraRow = document.querySelector(".credential-row") as HTMLElement;
    expect(within(kovraRow).getByText("ตั้ง key")).toHaveProperty("disabled", true);
    expect(within(rowOf(1)).getByText("บันทึก")).toHaveProperty("disabled", true);
    expect(keyField(1).disabled).toBe(true);
    // A key stored against it earlier can still be removed.
    expect(within(rowOf(2)).getByLabelText("ลบ key Provider 2")).toHaveProperty("disabled", false);

    fireEvent.change(screen.getByLabelText("Kovra server"), { target: { value: "https://kovra.example" } });
    expect(screen.getByText(kServerFirst)).toBeTruthy();
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    await waitFor(() => expect(within(kovraRow).getByText("ตั้ง key")).toHaveProperty("disabled", false));
    expect(screen.queryByText(kServerFirst)).toBeNull();
    expect(within(rowOf(1)).getByText("บันทึก")).toHaveProperty("disabled", false);
  });

  it("says the stored keys stay with their server before and after another server is saved", async () => {
    serveConnection();
    bridge.handlers.configure_connection = ({ settings }) => ({
      ...makeStatus(),
      settings: settings as ApiStatus["settings"],
      kovraKey: false,
    });
    render(<ConnectionDialog status={makeStatus(["openai"])} changed={() => {}} close={() => {}} />);
    expect(screen.queryByText(keysStayWith("https://kovra.example"))).toBeNull();
    fireEvent.change(screen.getByLabelText("Kovra server"), { target: { value: "https://other.example" } });
    expect(screen.getByText(keysStayWith("https://kovra.example"))).toBeTruthy();
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    const left = keysLeftWith("https://kovra.example", "https://other.example");
    await waitFor(() => expect(screen.getByText(left)).toBeTruthy());
    const kovraRow = document.querySelector(".credential-row") as HTMLElement;
    expect(within(kovraRow).getByText("ยังไม่ตั้งค่า")).toBeTruthy();
    expect(screen.queryByText(keysStayWith("https://kovra.example"))).toBeNull();
  });

  it("speaks of the keys of the server now stored: set keys end the note, and a server saved again with keys gets none", async () => {
    const kovraServer = "https://kovra.example";
    const other = "https://other.example";
    serveKeysPerServer({ [kovraServer]: { kovraKey: true, providers: ["openai"] } });
    render(<ConnectionDialog status={makeStatus(["openai"])} changed={() => {}} close={() => {}} />);
    const kovraRow = document.querySelector(".credential-row") as HTMLElement;

    await storeOrigin(other);
    expect(screen.getByText(keysLeftWith(kovraServer, other))).toBeTruthy();
    expect(within(kovraRow).getByText("ยังไม่ตั้งค่า")).toBeTruthy();

    // The Kovra key set with the new server: it no longer has to be told to set one.
    fireEvent.click(screen.getByText("ตั้ง key"));
    await waitFor(() => expect(within(kovraRow).getByText("ตั้งค่าแล้ว")).toBeTruthy());
    expect(screen.queryByText(keysLeftWith(kovraServer, other))).toBeNull();

    // Back to the first server, whose keys are still stored for it.
    await storeOrigin(kovraServer);
    expect(within(kovraRow).getByText("ตั้งค่าแล้ว")).toBeTruthy();
    expect(keyField(2).placeholder).toBe("*".repeat(32));
    expect(screen.queryByText(keysLeftWith(other, kovraServer))).toBeNull();
    expect(screen.queryByText(keysLeftWith(kovraServer, other))).toBeNull();
  });

  const savedServerCases: { name: string; keys: ServerKeys | "unreadable"; told: boolean }[] = [
    { name: "no key", keys: { kovraKey: false, providers: [] }, told: true },
    { name: "only a Kovra key", keys: { kovraKey: true, providers: [] }, told: false },
    { name: "only a provider key", keys: { kovraKey: false, providers: ["deepseek"] }, told: false },
    { name: "keys that could not be read", keys: "unreadable", told: false },
  ];
  for (const c of savedServerCases) {
    it(`${c.told ? "asks" : "does not ask"} for new keys when the server saved has ${c.name}`, async () => {
      const other = "https://other.example";
      serveKeysPerServer({
        "https://kovra.example": { kovraKey: true, providers: ["openai"] },
        ...(c.keys === "unreadable" ? {} : { [other]: c.keys }),
      });
      if (c.keys === "unreadable") {
        const store = bridge.handlers.configure_connection;
        bridge.handlers.configure_connection = (args) => ({
          ...(store(args) as ApiStatus),
          kovraKey: false,
          providers: kProviders.map((provider) => ({ provider, configured: false })),
          keyringIssue: "Secret Service keyring ไม่พร้อมใช้งาน",
        });
      }
      render(<ConnectionDialog status={makeStatus(["openai"])} changed={() => {}} close={() => {}} />);
      await storeOrigin(other);
      expect(screen.queryByText(keysLeftWith("https://kovra.example", other)) !== null).toBe(c.told);
    });
  }

  it("clears a typed key when a reload puts another provider in its row, so it is never saved for that one", async () => {
    serveConnection();
    bridge.handlers.configure_connection = () => {
      throw { status: null, code: "REQUESTS_ACTIVE", message: "มีคำขอกำลังทำงาน", outcome: "not_sent", body: null };
    };
    render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={() => {}} />);
    fireEvent.change(within(rowOf(1)).getByRole("combobox"), { target: { value: "openai" } });
    typeKey(1, "sk-proj-openai-key");
    fireEvent.click(within(rowOf(1)).getByText("บันทึก"));
    await waitFor(() => expect(bridge.commands("api_status")).toHaveLength(1));
    await waitFor(() => expect((within(rowOf(1)).getByRole("combobox") as HTMLSelectElement).value).toBe("anthropic"));
    expect(keyField(1).value).toBe("");
    expect(keyField(2).value).toBe("");

    fireEvent.click(within(rowOf(1)).getByText("บันทึก"));
    expect(bridge.commands("save_provider_credential")).toEqual([]);
  });

  it("tells what a save did besides saving, and a keyring it could not read, until the next status", async () => {
    serveConnection();
    const moved = "Settings เดิมเกินขอบเขต ย้ายไปเก็บเป็น connection.too-large-0123456789abcdef.json แล้ว และบันทึก settings ใหม่แทน";
    bridge.handlers.configure_connection = ({ settings }) => ({
      ...makeStatus(),
      settings: settings as ApiStatus["settings"],
      kovraKey: false,
      settingsNotice: moved,
      keyringIssue: "Secret Service keyring ไม่พร้อมใช้งาน",
    });
    render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={() => {}} />);
    fireEvent.change(screen.getByLabelText("Kovra server"), { target: { value: "https://other.example" } });
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    await waitFor(() => expect(screen.getByText(moved)).toBeTruthy());
    expect(screen.getByRole("alert").textContent).toBe(
      "บันทึกการเชื่อมต่อแล้ว แต่อ่านสถานะ key ไม่ได้: Secret Service keyring ไม่พร้อมใช้งาน",
    );
    expect((screen.getByLabelText("Kovra server") as HTMLInputElement).value).toBe("https://other.example");

    bridge.handlers.prompt_credential = () => makeStatus();
    fireEvent.click(screen.getByText("ตั้ง key"));
    await waitFor(() => expect(screen.queryByText(moved)).toBeNull());
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("clears every key field when the dialog closes, and refuses to close while an action runs", async () => {
    serveConnection();
    let release: (status: ApiStatus) => void = () => {};
    bridge.handlers.prompt_credential = () => new Promise<ApiStatus>((resolve) => (release = resolve));
    const close = vi.fn();
    render(<ConnectionDialog status={makeStatus()} changed={() => {}} close={close} />);
    typeKey(2, "sk-typed");
    fireEvent.click(screen.getByText("ตั้ง key"));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(close).not.toHaveBeenCalled();
    release(makeStatus());
    await waitFor(() => expect(screen.getByText("ตั้ง key")).toHaveProperty("disabled", false));
    expect(bridge.commands("prompt_credential")).toEqual([{ slot: "kovra" }]);
    const field = keyField(2);
    fireEvent.click(screen.getByLabelText("ปิดการตั้งค่า"));
    expect(close).toHaveBeenCalledTimes(1);
    expect(field.value).toBe("");
  });
});

describe("opening the dialog", () => {
  it("opens with the error and nothing to save when the status cannot be read", async () => {
    serveConnection();
    bridge.handlers.api_status = () => {
      throw { status: null, code: "API_STATE_UNAVAILABLE", message: "API host ไม่พร้อมใช้งาน", outcome: "not_sent", body: null };
    };
    // A status held from earlier may be stale: the dialog does not edit from it either.
    render(<SettingsHost status={makeStatus(["openai"])} onStatus={() => {}} close={() => {}} />);
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("API host ไม่พร้อมใช้งาน"));
    const origin = screen.getByLabelText("Kovra server") as HTMLInputElement;
    expect(origin.disabled).toBe(true);
    fireEvent.change(origin, { target: { value: "https://other.example" } });
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    expect(screen.getByText("บันทึกการเชื่อมต่อ")).toHaveProperty("disabled", true);
    for (let row = 1; row <= kProviders.length; row += 1) {
      expect(keyField(row).disabled).toBe(true);
      expect((within(rowOf(row)).getByRole("combobox") as HTMLSelectElement).disabled).toBe(true);
    }
    expect(bridge.commands("configure_connection")).toEqual([]);
  });
});

describe("where a failure is shown", () => {
  const refusal = (code: string, message: string) => ({ status: null, code, message, outcome: "not_sent", body: null });
  const follows = (first: Element, second: Element) =>
    (first.compareDocumentPosition(second) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
  const cases: { name: string; command: string; act: () => void; after: () => Element; before: () => Element | null }[] = [
    {
      name: "a refused origin beside the origin field, above the provider rows",
      command: "configure_connection",
      act: () => {
        fireEvent.change(screen.getByLabelText("Kovra server"), { target: { value: "htp://kovra.example" } });
        fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
      },
      after: () => screen.getByText("บันทึกการเชื่อมต่อ"),
      before: () => document.querySelector(".credential-row"),
    },
    {
      name: "a failed Kovra key prompt under the Kovra key row",
      command: "prompt_credential",
      act: () => fireEvent.click(screen.getByText("ตั้ง key")),
      after: () => document.querySelector(".credential-row")!,
      before: () => screen.getByRole("heading", { name: "Provider" }),
    },
    {
      name: "a failed key removal under the provider rows",
      command: "remove_provider_credential",
      act: () => fireEvent.click(screen.getByLabelText("ลบ key Provider 2")),
      after: () => rowOf(7),
      before: () => null,
    },
  ];
  for (const c of cases) {
    it(`shows ${c.name}`, async () => {
      serveConnection();
      bridge.handlers[c.command] = () => {
        throw refusal("INVALID_INPUT", "ยังไม่ได้ทำตามคำขอ");
      };
      render(<ConnectionDialog status={makeStatus(["openai"])} changed={() => {}} close={() => {}} />);
      c.act();
      const alert = await screen.findByRole("alert");
      expect(alert.textContent).toContain("INVALID_INPUT · ยังไม่ได้ทำตามคำขอ · ผลคำขอ: not_sent");
      expect(follows(c.after(), alert)).toBe(true);
      const before = c.before();
      if (before) expect(follows(alert, before)).toBe(true);
    });
  }

  /** The Setting dialog as the chat view holds it: every status it reports comes back as its prop. */
  function HeldSettings() {
    const [status, setStatus] = useState<ApiStatus | null>(null);
    return <SettingsHost status={status} onStatus={setStatus} close={() => {}} />;
  }

  it("keeps a refused origin in its field with the error beside it until the user mends it", async () => {
    const stored = serveConnection();
    const refuse = (settings: unknown) => {
      const origin = (settings as ApiStatus["settings"]).origin;
      if (origin.startsWith("https://") && !origin.endsWith("/v1")) return false;
      throw refusal("INVALID_ORIGIN", "ใช้ HTTPS origin หรือ HTTP loopback โดยไม่มี path/key/query");
    };
    const store = bridge.handlers.configure_connection;
    bridge.handlers.configure_connection = (args) => (refuse(args.settings), store(args));
    render(<HeldSettings />);
    const origin = (await screen.findByLabelText("Kovra server")) as HTMLInputElement;
    await waitFor(() => expect(origin.disabled).toBe(false));
    fireEvent.change(origin, { target: { value: "http://kovra.example/v1" } });
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));

    const alert = await screen.findByRole("alert");
    // The status is read again after the refusal, and it comes back to the dialog through its holder.
    await waitFor(() => expect(bridge.commands("api_status")).toHaveLength(2));
    await waitFor(() => expect(screen.getByText("บันทึกการเชื่อมต่อ")).toHaveProperty("disabled", false));
    expect(origin.value).toBe("http://kovra.example/v1");
    expect(stored().settings.origin).toBe("https://kovra.example");
    expect([...alert.querySelectorAll("p")].map((line) => line.textContent)).toEqual([
      "INVALID_ORIGIN · ใช้ HTTPS origin หรือ HTTP loopback โดยไม่มี path/key/query · ผลคำขอ: not_sent",
      "ยังไม่ได้บันทึก Kovra server: http://kovra.example/v1",
    ]);
    expect(origin.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(origin.getAttribute("aria-describedby")!)).toBe(alert);
    // Keys belong to the stored origin: none can be set while the field holds another one.
    expect(screen.getByText("ตั้ง key")).toHaveProperty("disabled", true);

    // Mending the typed text is no longer the refused origin; storing it clears the error.
    fireEvent.change(origin, { target: { value: "https://kovra.example:8443" } });
    expect(origin.getAttribute("aria-invalid")).toBe("false");
    fireEvent.click(screen.getByText("บันทึกการเชื่อมต่อ"));
    // The error clears as the store begins; the keys open only once the stored status came back.
    await waitFor(() => expect(screen.getByText("ตั้ง key")).toHaveProperty("disabled", false));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(stored().settings.origin).toBe("https://kovra.example:8443");
    expect(origin.value).toBe("https://kovra.example:8443");
  });
});
