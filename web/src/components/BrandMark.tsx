import velmoIcon from "../assets/velmo-icon.png";

/** The application icon beside the product name. */
export function BrandMark() {
  return (
    <div className="brand-mark" role="img" aria-label="Velmo">
      <img src={velmoIcon} alt="" aria-hidden="true" />
      <span aria-hidden="true">Velmo</span>
    </div>
  );
}
