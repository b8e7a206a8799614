import { useRef, useState } from "preact/hooks";

/** A text field with a list of suggestions under it that match what is typed. Unlike the browser's
 *  own list, this one is part of the page: Escape closes it before anything else, and the arrows,
 *  Enter and a click pick from it. Other attributes go to the field. */
export function SuggestInput({
  id,
  value,
  options,
  onChange,
  label,
  ...field
}: {
  id: string;
  value: string;
  options: string[];
  onChange: (value: string) => void;
  label: string;
  placeholder?: string;
  "aria-describedby"?: string;
  "aria-invalid"?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const box = useRef<HTMLInputElement>(null);
  const typed = value.trim().toLowerCase();
  const shown = options.filter((o) => o.toLowerCase().includes(typed) && o !== value).slice(0, 50);
  const listed = open && shown.length > 0;
  const listId = `${id}-list`;
  const pick = (option: string) => {
    onChange(option);
    setOpen(false);
    setActive(-1);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Escape" && listed) {
      // The list goes first; the form it sits in hears Escape only once the list is closed.
      e.preventDefault();
      e.stopPropagation();
      setOpen(false);
      setActive(-1);
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      if (!listed) return setOpen(true);
      const down = e.key === "ArrowDown";
      setActive((at) => (down ? (at + 1 >= shown.length ? 0 : at + 1) : at <= 0 ? shown.length - 1 : at - 1));
    } else if (e.key === "Enter" && listed && active >= 0 && active < shown.length) {
      e.preventDefault();
      pick(shown[active]);
    }
  };
  return (
    <span class="suggest">
      <input
        {...field}
        ref={box}
        id={id}
        class="input"
        aria-label={label}
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={listed}
        aria-controls={listId}
        aria-activedescendant={listed && active >= 0 && active < shown.length ? `${listId}-${active}` : undefined}
        spellcheck={false}
        autocomplete="off"
        value={value}
        onInput={(e) => {
          onChange((e.target as HTMLInputElement).value);
          setOpen(true);
          setActive(-1);
        }}
        onFocus={() => setOpen(true)}
        onClick={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onKeyDown={onKeyDown}
      />
      <ul class="suggest-list" id={listId} role="listbox" aria-label={`Suggestions for ${label}`} hidden={!listed}>
        {shown.map((o, i) => (
          <li
            key={o}
            id={`${listId}-${i}`}
            role="option"
            aria-selected={i === active}
            class={i === active ? "suggest-option active" : "suggest-option"}
            // Picked on the press, before the field loses the focus and closes the list.
            onMouseDown={(e) => (e.preventDefault(), pick(o))}
          >
            {o}
          </li>
        ))}
      </ul>
    </span>
  );
}
