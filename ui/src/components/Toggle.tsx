interface Props {
  on: boolean;
  onClick: () => void;
  label: string;
  // id of the text that tells more about the switch, such as its last error
  describedBy?: string;
}

export function Toggle({ on, onClick, label, describedBy }: Props) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      aria-describedby={describedBy}
      className={on ? 'toggle on' : 'toggle'}
      onClick={onClick}
    >
      <span className="knob" />
    </button>
  );
}
