// A table with a sticky header; columns a view sorts by get a sort button and aria-sort.
import type { ReactNode } from "react";
import { ArrowDown, ArrowUp } from "lucide-react";
import "./table.css";

export interface Column<R> {
  key: string;
  header: ReactNode;
  cell: (row: R) => ReactNode;
  /** The view sorts by this column. */
  sortable?: boolean;
  align?: "start" | "end";
  width?: string;
}

export interface SortState {
  key: string;
  dir: "asc" | "desc";
}

export interface TableProps<R> {
  columns: readonly Column<R>[];
  rows: readonly R[];
  rowKey: (row: R) => string;
  label: string;
  sort?: SortState | null;
  onSort?: (s: SortState) => void;
  onRowClick?: (row: R) => void;
  selectedKey?: string | null;
  /** Height of the scrolling area; the header stays in place. */
  maxHeight?: string;
  empty?: ReactNode;
}

export function Table<R>({ columns, rows, rowKey, label, sort, onSort, onRowClick, selectedKey, maxHeight, empty }: TableProps<R>) {
  return (
    <div className="ui-table-wrap" style={maxHeight ? { maxHeight } : undefined}>
      <table className="ui-table" aria-label={label}>
        <thead>
          <tr>
            {columns.map((c) => {
              const active = sort?.key === c.key;
              return (
                <th
                  key={c.key}
                  scope="col"
                  style={c.width ? { width: c.width } : undefined}
                  className={c.align === "end" ? "ui-end" : undefined}
                  aria-sort={c.sortable ? (active ? (sort!.dir === "asc" ? "ascending" : "descending") : "none") : undefined}
                >
                  {c.sortable && onSort ? (
                    <button
                      type="button"
                      className="ui-th-sort"
                      onClick={() => onSort({ key: c.key, dir: active && sort!.dir === "asc" ? "desc" : "asc" })}
                    >
                      {c.header}
                      {active &&
                        (sort!.dir === "asc" ? <ArrowUp size={12} aria-hidden="true" /> : <ArrowDown size={12} aria-hidden="true" />)}
                    </button>
                  ) : (
                    c.header
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {rows.length === 0 && empty ? (
            <tr>
              <td colSpan={columns.length} className="ui-table-empty">
                {empty}
              </td>
            </tr>
          ) : (
            rows.map((r) => {
              const k = rowKey(r);
              return (
                <tr
                  key={k}
                  aria-selected={selectedKey !== undefined ? selectedKey === k : undefined}
                  onClick={onRowClick ? () => onRowClick(r) : undefined}
                  className={onRowClick ? "ui-tr-click" : undefined}
                >
                  {columns.map((c) => (
                    <td key={c.key} className={c.align === "end" ? "ui-end" : undefined}>
                      {c.cell(r)}
                    </td>
                  ))}
                </tr>
              );
            })
          )}
        </tbody>
      </table>
    </div>
  );
}
