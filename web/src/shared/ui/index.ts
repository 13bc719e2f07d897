// The UI kit: every view builds from these instead of bare elements. Tokens (colours, type,
// spacing, radii, elevation, focus, motion) live in tokens.css, which both pages load first.
export { Button, IconButton, type ButtonProps, type ButtonVariant, type IconButtonProps } from "./Button";
export { Tooltip } from "./Tooltip";
export { Dialog, Sheet, type DialogProps } from "./Dialog";
export { Menu, MenuItem, MenuSeparator, MenuLabel, ContextMenu, type ContextMenuItem } from "./Menu";
export { Field, FormGrid, TextInput, TextArea, Select, Checkbox, Switch } from "./Field";
export { Tabs, SegmentedControl, type TabItem } from "./Tabs";
export { Card, Badge, StatusDot, EmptyState, Toolbar, type Tone } from "./Card";
export { List, Row, DriveRow, CapacityBar, ProgressBar } from "./List";
export { Table, type Column, type SortState } from "./Table";
export { SplitPane, type SidePanel } from "./SplitPane";
