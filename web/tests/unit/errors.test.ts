import { describe, expect, it } from "vitest";
import { errorMessage, isAppError } from "../../src/lib/errors";

describe("isAppError", () => {
  it.each([
    [{ code: "unauthorized", message: "Jeton refusé." }, true],
    [{ code: "http", message: "" }, true],
    [{ code: null, message: "x" }, true],
    [{ code: "x" }, false],
    [{ message: "x" }, false],
    [{ code: "x", message: 42 }, false],
    [null, false],
    ["commande inconnue : foo", false],
    [new Error("boom"), false],
  ])("%j → %s", (value, expected) => {
    expect(isAppError(value)).toBe(expected);
  });
});

describe("errorMessage", () => {
  it.each([
    [{ code: "not_found", message: "Élément introuvable." }, "Élément introuvable."],
    [new Error("échec réseau"), "échec réseau"],
    ["list_dir : argument manquant « path »", "list_dir : argument manquant « path »"],
    [42, "42"],
    [null, "null"],
  ])("%j → %j", (value, text) => {
    expect(errorMessage(value)).toBe(text);
  });
});
