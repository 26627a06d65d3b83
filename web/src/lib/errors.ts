import type { AppError } from "./types";

export function isAppError(value: unknown): value is AppError {
  return (
    value !== null &&
    typeof value === "object" &&
    "code" in value &&
    "message" in value &&
    typeof (value as { message: unknown }).message === "string"
  );
}

export function errorMessage(value: unknown): string {
  if (isAppError(value)) return value.message;
  if (value instanceof Error) return value.message;
  return String(value);
}

export function hasCode(value: unknown, code: string): boolean {
  return isAppError(value) && value.code === code;
}
