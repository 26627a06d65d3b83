import { useMotion } from "../lib/motion";

/** The turning ring of work under way; `light` for one drawn on the accent colour. */
export function Spinner({ light = false }: { light?: boolean }) {
  const ref = useMotion<HTMLSpanElement>("spin");
  return <span ref={ref} class={light ? "spinner spinner-light" : "spinner"} />;
}
