-- The records the pages keep in the service. Columns are those the pages read and write (see
-- INVENTORY.md); ids default to random UUIDs, owners to the signed-in caller.

create table public.profiles (
  id uuid primary key references auth.users on delete cascade,
  full_name text,
  email text,
  company text,
  avatar_url text,
  logo_url text,
  default_loan_can_snapshot boolean,
  default_loan_can_edit_details boolean,
  backup_recheck_months integer,
  dismissed_hints text[] not null default '{}',
  is_deleted boolean not null default false,
  deletion_requested_at timestamptz,
  deletion_completed_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table public.teams (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  created_by uuid not null references auth.users,
  created_at timestamptz not null default now()
);

create table public.team_members (
  id uuid primary key default gen_random_uuid(),
  team_id uuid not null references public.teams on delete cascade,
  member_user_id uuid not null references auth.users on delete cascade,
  role text not null default 'member',
  status text not null default 'active',
  created_at timestamptz not null default now(),
  unique (team_id, member_user_id)
);

create table public.team_settings (
  team_id uuid primary key references public.teams on delete cascade,
  team_name text,
  avatar_url text,
  logo_url text,
  default_loan_can_snapshot boolean not null default true,
  default_loan_can_edit_details boolean not null default false,
  require_signature_globally boolean not null default false,
  address_line1 text, city text, state text, zip text, country text,
  updated_at timestamptz not null default now()
);

-- Switches of the service: rows of a key and a JSON value ("mac_min_version", "backups_enabled"...).
create table public.app_settings (
  key text primary key,
  value jsonb,
  updated_at timestamptz not null default now()
);

create table public.tos_consents (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references auth.users on delete cascade,
  agreed_at timestamptz not null default now(),
  tos_version text not null
);

create table public.locations (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  type text not null default 'custom',
  contact_name text, email text, phone text,
  address_line1 text, address_line2 text, city text, state text, zip text, country text,
  notes text,
  profile_photo_url text,
  user_id uuid default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table public.projects (
  id uuid primary key default gen_random_uuid(),
  name text not null,
  owner_id uuid default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  created_at timestamptz not null default now()
);

create table public.connection_invites (
  id uuid primary key default gen_random_uuid(),
  inviter_id uuid not null default auth.uid() references auth.users on delete cascade,
  invitee_email text not null,
  team_id uuid references public.teams on delete cascade,
  token text not null default replace(gen_random_uuid()::text || gen_random_uuid()::text, '-', ''),
  status text not null default 'pending',
  expires_at timestamptz not null default now() + interval '14 days',
  created_at timestamptz not null default now()
);

create table public.contacts (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  name text,
  company text,
  email text,
  linked_user_id uuid references auth.users on delete set null,
  connection_invite_id uuid references public.connection_invites on delete set null,
  deleted_at timestamptz,
  created_at timestamptz not null default now()
);

create table public.connections (
  id uuid primary key default gen_random_uuid(),
  requester_id uuid not null default auth.uid() references auth.users on delete cascade,
  recipient_id uuid not null references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  recipient_team_id uuid references public.teams on delete cascade,
  status text not null default 'pending',
  created_at timestamptz not null default now()
);

create sequence public.drive_crag_seq start 1001;

create table public.hard_drives (
  id uuid primary key default gen_random_uuid(),
  -- The owning account of a personal drive; null for a team drive (the team owns it).
  customer_id uuid default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete set null,
  label text,
  brand text,
  model text,
  manufacturer_serial text,
  my_serial text,
  capacity_gb numeric,
  volume_uuid text,
  notes text,
  location_id uuid references public.locations on delete set null,
  owner_contact_id uuid references public.contacts on delete set null,
  project_id uuid references public.projects on delete set null,
  media_kind text not null default 'drive',
  card_format text,
  art_kind text,
  -- Assigned by the service when not given (or given empty).
  drive_crag_id text not null unique default '',
  status text,
  operational_status text,
  data_status text,
  physical_condition text,
  condition_notes text,
  require_signature boolean not null default false,
  recovery_contact_name text,
  recovery_contact_address text,
  recovery_contact_phone text,
  recovery_contact_email text,
  recovery_contact_value text,
  custom_fields jsonb not null default '{}',
  snapshot_cadence text,
  last_snapshot_check_at timestamptz,
  backup_not_needed_at timestamptz,
  deleted_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table public.drive_custom_field_definitions (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  name text not null,
  sort_order integer not null default 0,
  created_at timestamptz not null default now()
);

create table public.drive_scans (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  scan_label text,
  file_tree jsonb,
  tree_storage_path text,
  total_bytes bigint,
  free_bytes bigint,
  file_count integer,
  folder_count integer,
  scanned_at timestamptz not null default now(),
  scanned_by uuid default auth.uid() references auth.users on delete set null,
  source text,
  algo text,
  rollup_hash text,
  agent_version text,
  verification_status text,
  mismatch_count integer,
  baseline boolean,
  unreadable_count integer,
  problem_files jsonb,
  host_name text,
  clip_meta jsonb,
  clip_meta_storage_path text,
  device_metadata jsonb,
  created_at timestamptz not null default now()
);
create index drive_scans_drive_time on public.drive_scans (drive_id, scanned_at desc);

create table public.location_history (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  location_id uuid references public.locations on delete set null,
  location_name_snapshot text,
  moved_by uuid default auth.uid() references auth.users on delete set null,
  created_at timestamptz not null default now()
);

-- One row per running loan of a drive, deleted when the loan ends.
create table public.drive_shares (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  owner_team_id uuid references public.teams on delete set null,
  recipient_id uuid references auth.users on delete cascade,
  recipient_team_id uuid references public.teams on delete set null,
  contact_id uuid references public.contacts on delete set null,
  can_snapshot boolean not null default true,
  can_edit_details boolean not null default false,
  due_date date,
  status text not null default 'active',
  return_requested boolean not null default false,
  return_requested_at timestamptz,
  return_direction text,
  return_request_message text,
  returned_at timestamptz,
  created_at timestamptz not null default now()
);

-- Who holds a drive now; one open row (returned_at null) per drive at most.
create table public.drive_custody (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  custody_type text not null,
  custodian_user_id uuid references auth.users on delete set null,
  custodian_contact_id uuid references public.contacts on delete set null,
  team_id uuid references public.teams on delete set null,
  share_id uuid references public.drive_shares on delete set null,
  assigned_at timestamptz not null default now(),
  returned_at timestamptz
);
create unique index drive_custody_open on public.drive_custody (drive_id) where returned_at is null;

-- Agreed return dates of loans; open while returned_at is null.
create table public.scheduled_returns (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  share_id uuid references public.drive_shares on delete set null,
  due_date date not null,
  returned_at timestamptz,
  created_at timestamptz not null default now()
);

create sequence public.custody_event_seq;

create table public.drive_custody_events (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  event_type text not null,
  description text,
  created_at timestamptz not null default now(),
  event_seq bigint not null default nextval('public.custody_event_seq'),
  actor_id uuid default auth.uid() references auth.users on delete set null,
  actor_team_id uuid references public.teams on delete set null,
  recipient_id uuid references auth.users on delete set null,
  actor_snapshot jsonb,
  recipient_snapshot jsonb,
  drive_snapshot jsonb,
  metadata jsonb,
  signature_url text
);

create table public.team_notifications (
  id uuid primary key default gen_random_uuid(),
  recipient_id uuid not null references auth.users on delete cascade,
  actor_id uuid default auth.uid() references auth.users on delete set null,
  drive_id uuid,
  team_id uuid references public.teams on delete cascade,
  type text not null,
  message text,
  action_required boolean not null default false,
  read boolean not null default false,
  created_at timestamptz not null default now(),
  constraint team_notifications_drive_id_fkey foreign key (drive_id) references public.hard_drives (id) on delete cascade
);

create table public.desktop_jobs (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  drive_id uuid references public.hard_drives on delete cascade,
  action text not null,
  params jsonb,
  status text not null default 'queued',
  progress integer,
  phase text,
  message text,
  result jsonb,
  error text,
  agent_id uuid,
  claimed_at timestamptz,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now(),
  finished_at timestamptz
);

create table public.desktop_agents (
  agent_id uuid primary key,
  user_id uuid not null references auth.users on delete cascade,
  host_name text,
  app_version text,
  mounted uuid[] not null default '{}',
  label_printers jsonb,
  last_seen_at timestamptz not null default now()
);

create table public.label_templates (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  name text,
  format_track text,
  format_id text,
  fields_config jsonb,
  copies_per_drive integer,
  template_style text,
  calib_offset_x numeric,
  calib_offset_y numeric,
  logo_scale numeric,
  logo_url text,
  text_scale text,
  created_at timestamptz not null default now()
);

create table public.label_jobs (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  team_id uuid references public.teams on delete cascade,
  format_track text,
  format_id text,
  drive_ids uuid[] not null default '{}',
  copies_per_drive integer,
  fields_config jsonb,
  label_count integer,
  drive_snapshots jsonb,
  template_style text not null default 'command-strip',
  company_name text,
  logo_url text,
  logo_scale numeric,
  text_scale text,
  calib_offset_x numeric,
  calib_offset_y numeric,
  created_at timestamptz not null default now()
);

create table public.drive_thumbnails (
  id bigint generated always as identity primary key,
  drive_id uuid not null references public.hard_drives on delete cascade,
  capture_id text not null,
  scan_id uuid,
  tree_path text not null,
  frame integer not null,
  clip_key text,
  storage_path text not null unique,
  bytes bigint not null default 0,
  meta jsonb,
  scope_type text not null default 'user',
  scope_id uuid not null,
  owner_id uuid default auth.uid() references auth.users on delete set null,
  created_at timestamptz not null default now()
);

create table public.snapshot_shares (
  id uuid primary key default gen_random_uuid(),
  token text not null unique default replace(gen_random_uuid()::text, '-', ''),
  drive_scan_id uuid not null references public.drive_scans on delete cascade,
  label text,
  created_by uuid not null default auth.uid() references auth.users on delete cascade,
  expires_at timestamptz,
  revoked_at timestamptz,
  view_count integer not null default 0,
  last_viewed_at timestamptz,
  created_at timestamptz not null default now()
);

create table public.drive_backup_groups (
  id uuid primary key default gen_random_uuid(),
  source_drive_id uuid not null references public.hard_drives on delete cascade,
  label text not null,
  created_at timestamptz not null default now()
);

-- A backup link: the backup drive (or a scope of it) holds a copy of the source (or a scope of it).
create table public.drive_backups (
  id uuid primary key default gen_random_uuid(),
  source_drive_id uuid not null references public.hard_drives on delete cascade,
  backup_drive_id uuid not null references public.hard_drives on delete cascade,
  source_path text,
  backup_path text,
  status text not null default 'active',
  group_id uuid references public.drive_backup_groups on delete set null,
  ignored_paths text[] not null default '{}',
  last_check jsonb,
  copy_last_read_at timestamptz,
  created_by uuid default auth.uid() references auth.users on delete set null,
  created_at timestamptz not null default now()
);

create table public.drive_backup_dismissals (
  id uuid primary key default gen_random_uuid(),
  user_id uuid not null default auth.uid() references auth.users on delete cascade,
  source_drive_id uuid not null references public.hard_drives on delete cascade,
  candidate_drive_id uuid not null references public.hard_drives on delete cascade,
  created_at timestamptz not null default now(),
  unique (user_id, source_drive_id, candidate_drive_id)
);

create table public.drive_ownership_offers (
  id uuid primary key default gen_random_uuid(),
  drive_id uuid not null references public.hard_drives on delete cascade,
  offered_by uuid not null default auth.uid() references auth.users on delete cascade,
  offered_to uuid not null references auth.users on delete cascade,
  keep_custody boolean not null default false,
  message text,
  status text not null default 'pending',
  created_at timestamptz not null default now(),
  answered_at timestamptz
);

create table public.drive_shipments (
  id uuid primary key default gen_random_uuid(),
  owner_id uuid not null default auth.uid() references auth.users on delete cascade,
  drive_ids uuid[] not null default '{}',
  share_ids uuid[] not null default '{}',
  share_id uuid,
  direction text not null,
  status text not null default 'quoted',
  label_created_at timestamptz, shipped_at timestamptz, delivered_at timestamptz,
  est_delivery_date date,
  last_event jsonb,
  handoff_completed_at timestamptz, handoff_error text,
  recipient_user_id uuid references auth.users on delete set null, recipient_name text,
  holder_user_id uuid references auth.users on delete set null, holder_email text,
  from_address jsonb, to_address jsonb,
  carrier text, service_label text, tracking_number text, tracking_url text,
  total_cents integer, paid_by_side text,
  failure_reason text,
  label_path text, label_qr_path text, label_broker_id text,
  loan_terms jsonb,
  refund_id text,
  created_at timestamptz not null default now()
);

create table public.drive_shipment_events (
  id uuid primary key default gen_random_uuid(),
  shipment_id uuid not null references public.drive_shipments on delete cascade,
  occurred_at timestamptz not null default now(),
  status text,
  message text,
  location text
);

-- Certified drive reports issued by the "issue-report" function.
create table public.drive_reports (
  id uuid primary key default gen_random_uuid(),
  report_id text not null unique,
  drive_id uuid not null references public.hard_drives on delete cascade,
  issued_by uuid not null references auth.users on delete cascade,
  sha256 text not null,
  bytes bigint not null,
  storage_path text not null,
  list_in_account boolean not null default false,
  created_at timestamptz not null default now()
);

create table public.support_tickets (
  id uuid primary key default gen_random_uuid(),
  number integer generated always as identity,
  user_id uuid references auth.users on delete set null,
  body jsonb not null,
  created_at timestamptz not null default now()
);

-- Current custody of every visible drive: its open custody row, else at rest with the owner.
create view public.v_current_custody with (security_invoker = true) as
select d.id as drive_id,
       coalesce(c.custody_type, 'owner') as custody_type,
       case when c.id is null then d.customer_id else c.custodian_user_id end as custodian_user_id,
       c.custodian_contact_id,
       coalesce(p.full_name, p.email) as custodian_name,
       p.email as custodian_email,
       ct.name as contact_name,
       ct.email as contact_email,
       coalesce(c.assigned_at, d.created_at) as assigned_at
from public.hard_drives d
left join public.drive_custody c on c.drive_id = d.id and c.returned_at is null
left join public.profiles p on p.id = case when c.id is null then d.customer_id else c.custodian_user_id end
left join public.contacts ct on ct.id = c.custodian_contact_id
where d.deleted_at is null;
comment on column public.v_current_custody.drive_id is 'fk hard_drives id';

-- Share links of snapshots: each names its drive, keeps only a salted, stretched hash of its
-- password (no page may read it) and a token of 244 random bits (two random UUIDs' hex).
alter table public.snapshot_shares
  add column drive_id uuid references public.hard_drives on delete cascade,
  add column password_hash text,
  alter column token set default replace(gen_random_uuid()::text, '-', '') || replace(gen_random_uuid()::text, '-', '');
create index snapshot_shares_drive on public.snapshot_shares (drive_id, created_at desc);

-- ------------------------------------------------------------------ people: loan status checks
-- The borrower's answer to "do you still have it?" on a running loan.
alter table public.drive_shares add column status_check_confirmed boolean;
alter table public.drive_shares add column status_check_confirmed_at timestamptz;

-- ------------------------------------------------------------------ shipping (fake carrier)
-- The ship-from address of a personal account, and the owning team a shipment was bought for
-- (an ownership change while the box travels is refused at the hand-over).
alter table public.profiles add column if not exists address_line1 text, add column if not exists city text,
  add column if not exists state text, add column if not exists zip text, add column if not exists country text;
alter table public.drive_shipments add column if not exists owner_team_id uuid;

-- The stand-in's carrier and payment processor keep their own books in a schema the REST area
-- does not serve: the quoted rates of each shipment and its payment.
create schema carrier;
create table carrier.quotes (
  shipment_id uuid primary key references public.drive_shipments on delete cascade,
  rates jsonb not null,
  insurance jsonb not null,
  expires_at timestamptz not null,
  rate jsonb,
  signature boolean not null default false,
  insurance_cents integer not null default 0,
  amount_cents integer,
  client_secret text unique,
  paid_at timestamptz
);
-- Switches the service key sets through "/_local/carrier" (e.g. holding label creation).
create table carrier.switches (key text primary key, value jsonb not null);
revoke all on schema carrier from public;
