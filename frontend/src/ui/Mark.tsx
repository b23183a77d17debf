// The product's mark.
export function Mark() {
  return (
    <span className="brand-mark" aria-hidden="true">
      T
    </span>
  );
}
