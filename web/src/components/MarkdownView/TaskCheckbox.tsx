// The box of a task list item ("- [x] ..."), the only input markdown draws
// (raw HTML shows as text). It is read only and named by its state, so that a
// screen reader says whether the task is done before reading the item.

export function TaskCheckbox({ checked = false }: { checked?: boolean }) {
  return <input type="checkbox" checked={checked} disabled aria-label={checked ? "已完成" : "未完成"} />;
}
