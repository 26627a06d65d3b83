export function BrandMark({ size }: { size?: number }) {
  return (
    <i class="brand-mark" style={size ? { "--mark": `${size}px` } : undefined}>
      <span />
    </i>
  );
}

export function BrandWord() {
  return (
    <span class="brand-word">
      Van<b>torel</b>
    </span>
  );
}
