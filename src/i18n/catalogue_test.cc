// Checks over the whole embedded catalogue: that it holds exactly the ids the rest of the system
// relies on, in every language, with the fields and verbs callers fill.
#include "i18n/catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "i18n/localizer.h"

namespace yeld::i18n {
namespace {

// One row of the inventory stands for many ids, made by joining the prefix to each suffix with
// nothing in between. The row "cli.bury." with the suffix "short.graveyard" gives
// "cli.bury.short.graveyard".
struct IdGroup {
  // Ends with its own dot, because the join adds none.
  const char* prefix;
  // A long list is spread over several adjacent literals, which the compiler joins without a
  // separator. The blank at the end of a literal therefore matters: without it, "buried " and
  // "error " in the cli.bury. row would become the single suffix "buriederror", and two ids would
  // turn into one wrong one.
  const char* suffixes;  // separated by blanks
};

// Every message id, grouped by prefix.
constexpr IdGroup kInventory[] = {
    {"cli.",
     "warning error blocked not_executed reported error_prefix warning_prefix "
     "error_ref error_identity "},
    {"cli.add.", "give_a_duration_after_the_paths_for "},
    {"cli.bury.",
     "short short.graveyard short.recycle force note json recycled resurrected buried "
     "error "},
    {"cli.cancel.", "canceled_container_kept canceled_kept_on_disk "},
    {"cli.parser.",
     "unknown_flag missing_value invalid_value unknown_command argument_count "
     "required_flags invalid_argument "},
    {"cli.config.",
     "create_and_language_cannot_be_used_together created "
     "not_created_defaults_in_use_yeld_config present config_file_data "
     "codex_windows_shell_is_unset hooks_list_expiring_items_and_recent_burials "
     "proposals_off_nothing_goes_in_by_itself "
     "explorer_default_scope_downloads_desktop_including_subfolders "
     "config_file_has_errors create_conflict language_max_size_conflict "
     "max_size_flag_requires_max_size max_size_graveyard_changed max_size_preview "
     "max_size_confirm max_size_not_a_terminal max_size_canceled max_size_unlimited "},
    {"cli.context_menu.",
     "policy_requires_path spare_requires_path spared spared_untracked "
     "unknown_context_menu_action win11_active win11_needs_repair "
     "win11_classic_dev_off win11_missing_dll folder_policy resurrected "
     "recovery_needed empty "},
    {"cli.count.",
     "pending_observation.one pending_observation.other incomplete_temporary_file.one "
     "incomplete_temporary_file.other folder_policy.one folder_policy.other "
     "unavailable_changed_folder.one unavailable_changed_folder.other exclusion.one "
     "exclusion.other exemption.one exemption.other item.one item.other "
     "recorded_entry.one recorded_entry.other pending_record.one pending_record.other "},
    {"cli.daemon.",
     "no_timer start_failed started_temporarily mcp_not_started daemon_running daemon_stopped "
     "user_scheduler_enabled_checks_expiries_every_minutes "
     "tray_daemon_running_it_also_starts_when tray_running_and_enabled_at_sign_in "
     "background_runner_removed_expiries_now_wait_for set remove hkcu_run "
     "unchanged_hkcu_run start stop unchanged resident_yeldd_for "
     "preserve_scheduled_task create update scheduled_task_every_minutes_and_at_sign "
     "resident_mode_is_unavailable_use_the_launchd launchd_user_agent "
     "launchctl_bootout_gui_if_loaded preview_made_no_changes "
     "resident_mode_is_unavailable_use_the_user user_unit autostart_entry unchanged_autostart_entry "
     "scheduled_task_every_minutes "
     "resident_tray_daemon_scheduled_fallback_is_reported off_run_yeld_daemon_enable "
     "running_and_enabled_without_user_manager resident_daemon_enabled_at_sign_in "
     "resident_daemon_not_enabled "
     "not_running running status pending_recovery "
     "schedule_installed_but_does_not_serve_this next graveyard_quota quota_pending "},
    {"cli.docker.", "expires no_containers_are_tracked "},
    {"cli.doctor.",
     "podman_available podman_unavailable podman_targets_ok podman_targets_missing "
     "nerdctl_available nerdctl_unavailable nerdctl_targets_ok "
     "nerdctl_targets_missing volume_entry_invalid volume_manifest_invalid "
     "volume_manifest_mismatch volume_phase_unknown volume_unconfirmed volume_events "
     "volume_commit volume_inspect volume_incomplete "
     "container_docker_endpoints_and_daemon_identities_are "
     "legacy_v14_container_references_have_no_docker "
     "containers_stop_at_expiry_and_retain_their "
     "docker_unavailable_container_discovery_skipped "
     "path_resolves_to_the_current_executable yeld_is_not_found_on_path_hooks "
     "path_resolves_to_hooks_use_an_absolute "
     "graveyard_burial_and_resurrection_use_a_no companion_executable_exists "
     "store_json_and_its_referenced_graveyard_snapshot "
     "trusted_rules_json_is_readable_absence_means watch_file_expiry_mode "
     "config_toml_is_valid_defaults_apply_when "
     "project_rules_permit_automatic_registration "
     "native_posix_shell_no_windows_shell_declaration "
     "codex_windows_shell_is_unset_ambiguous_windows codex_windows_shell "
     "agent_shells_codex_or_codex_windows_shell graveyard_records_need_attention "
     "is_not_a_regular_file error_lines_in_the_last_hours_including "
     "a_hook_account_reported_denied_access latest_denied_access_at "
     "explorer_labels_are_windows_only check_config_toml_explorer "
     "inspect_explorer_json_and_explorer_log downloads_desktop_and_watched_folders "
     "all_tracked_locations labels_enabled_scope_include_git_retained_cleanup first "
     "inspect_explorer_log_and_that_folder_s inspect_explorer_log_and_that_folder_s_emblems explorer_labels "
     "install_with_yeld_init_g_agent global "
     "git_verification_timeouts_in_the_last_hours "
     "automatic_cleanup_kept_files_in_place_and desktop_companion "
     "the_optional_ubuntu_desktop_package_provides_the use_the_cli_on_this_platform "
     "cannot_verify_gui_companion reinstall_yeld_gui_exe_alongside_yeldd_exe "
     "place_yeld_gui_exe_in_the_same gui_version_differs_from_yeldd_reinstall_both "
     "gui_companion_exists_alongside_yeldd "
     "comparable_version_metadata_unavailable_path_check_only matching_version "
     "keep_both_executables_together_when_upgrading "
     "recorded_identities_have_no_location_errors oldest_dead_invalid "
     "failed_requests_are_retained_in_observations_dead "
     "tray_startup_and_explorer_labels_are_windows tray_starts_at_login "
     "tray_login_startup_is_absent_enable_it no_user_timer_serves_this_data_directory "
     "no_launchd_user_agent_serves_this_data user_timer_serves_this_data_directory "
     "data_directory_is_accessible data_directory_does_not_exist "
     "data_path_is_not_a_directory no_runner_serves_this_data_directory_yeld "
     "scheduled_task_is_disabled cannot_read_scheduled_task "
     "scheduled_task_does_not_serve_this_data scheduled_command_is_not_yeldd_exe "
     "empty_scheduled_command invalid_scheduled_executable "
     "scheduled_task_serves_this_data_directory "
     "a_resident_daemon_currently_serves_this_directory "
     "resident_daemon_serves_this_data_directory "
     "data_directory_grants_creation_access_existing_store "
     "data_path_is_not_a_directory_diagnosedata "
     "registry_transactions_are_windows_only "
     "ktm_is_available_empty_transaction_rolled_back ktm_unavailable "
     "context_menu_and_login_startup_changes_fail "
     "desktop_shortcuts_are_provided_by_the_windows "
     "shortcut_targets_a_different_installation "
     "shortcut_ownership_receipt_requires_attention "
     "shortcut_is_absent_yeld_init_creates_it tray_icon_is_provided_by_the_windows "
     "taskbar_window_is_provided_by_the_windows visible "
     "hidden_resident_cleanup_and_update_checks_continue "
     "hidden_shortcuts_can_still_open_the_management "
     "tray_login_startup_is_absent_rerun_yeld "
     "run_command_differs_from_this_installation never check_last_checked_newer "
     "latest lasterror cannot_inspect_folder_policies check_store_json "
     "pending_approval_older_than_day_still_awaiting "
     "first_unavailable_reconnect_the_folder_or_review first_awaiting_stability "
     "check_for_unfinished_downloads_or_open_writers additional_agents summary.ok "
     "summary.problems.one summary.problems.other summary.fix summary.category_count "
     "summary.report summary.report_commands summary.no_report "
     "summary.no_report_commands report.no_data open_with_json category.install "
     "category.background category.agents category.menu category.data category.hooks "
     "category.watch category.docker category.podman category.nerdctl category.other "
     "data_directory_belongs_to_another_user data_directory_writable_by_others "
     "data_directory_readable_by_others socket_not_private desktop_integration_not_available "
     "file_manager_actions_current file_manager_actions_outdated file_manager_actions_unavailable "
     "file_manager_actions_absent "
     "fix.path fix.yeldd fix.gui html.title html.generated html.version html.system "
     "html.executable html.data_dir html.check html.status html.details lifespan.one "
     "lifespan.other html.count.one html.count.other html.privacy html.expires "},
    {"cli.extensions.", "manual_prefix "},
    {"cli.graveyard.",
     "resurrected_recovered empty header warn purging_retry_at "
     "never_identity_mismatch contains warn_printburial quota_usage "},
    {"cli.init.",
     "win11_context_menu_updated win11_classic_dev_mode_hint win11_missing_dll_hint "
     "win11_preview_register win11_preview_remove win11_preview_lang "
     "win11_preview_remove_lang unknown_agent inspect_removal installation_summary "
     "capability_details installed_current installed_outdated_or_incomplete "
     "not_installed manual_setup_currency_unverified installer_unavailable unknown "
     "shared_submenu com_selection_handler application_identity_no_command "
     "context_menu_needs_gui_companion context_menu_companion_is_not_a_regular "
     "unknown_format_supported_text_markdown format_requires_show context_menu "
     "unavailable_yeldd_exe_is_missing unavailable_yeld_gui_exe_is_missing "
     "classic_context_menu_updated_windows_show_more context_menu_showdesktop "
     "installed tray_icon_taskbar tray_startup "
     "manual_agent_removal_steps_remain_see_the is_unsupported "
     "warning_implicit_refresh_failed warning_backups_kept_without_a_lifespan "
     "context_menu_conflicts_with_no_context_menu skill_conflicts_with_no_skill "
     "unknown_agent_supported agent_requires_at_least_one_name "
     "use_g_for_a_user_wide_install nothing_to_remove already_installed "
     "not_a_terminal_re_run_with_yes confirm nothing_changed removed_restart "
     "installed_codex_only_runs_hooks_you_have installed_restart "
     "integration_installed integration_not_fully_installed_yeld_init_would "
     "delete_guard incomplete_manual_steps_required_complete_the_steps "
     "agent_has_no_installer guard_rm_is_unsupported agent_skill "
     "tray_startup_unavailable_yeldd_exe_is_missing no_skill_directory "
     "installer_not_available scope_unavailable integration_current "
     "integration_missing integration_outdated manual_missing manual_steps "
     "manual_activate unsupported supported limited verified_target guard_opt_in "
     "guard_none guard_registered guard_incomplete guard_complete guard_active "
     "guard_disabled_by guard_status show_details_hint verbose_requires_show "
     "not_installed_list "},
    {"cli.label.",
     "added updated extended canceled retry_requested recycled vanished replaced "
     "refused retry skipped buried resurrected purged lost not_executed "
     "recovery_pending blocked abandoned proposed moved unchanged create remove "
     "preserve update start stop set registered would_register pending approved "
     "declined first_seen modified onboard watch_policy watch_burial leftovers "
     "container large absent trusted untrusted changed missing_trusted env_override "
     "unverifiable recorded empty identity_mismatch purging restore_ready "
     "restore_committed restore_abandoned restoring pass warn fail info "
     "quota_exceeded graveyard_quota "},
    {"cli.list.", "short json empty header stopped retry quiet retry_count "},
    {"cli.mark.", "receipt "},
    {"cli.nerdctl.", "expires no_containers_are_tracked "},
    {"cli.podman.", "expires no_containers_are_tracked "},
    {"cli.preview.", "would_be "},
    {"cli.proposals.",
     "rejected velmoria_will_not_propose_automatic_registration_in approved skipped "
     "buried expires no_pending_proposals by "
     "yeld_approve_id_approves_the_displayed_action registered_without_asking "
     "expires_printhandled yeld_spare_id_undoes_one_the_file "
     "off_nothing_goes_in_by_itself_agents tiered_files_the_agent_created_in_its "
     "auto_everything_automatic_registration_finds_goes_in "
     "ask_every_automatic_registration_waits_here_first proposal_mode "
     "to_turn_automatic_registration_on_set_proposals "
     "to_be_asked_again_set_proposals_mode to_let_agents_artefacts_in_without_asking "},
    {"cli.purge.",
     "all_cannot_be_combined_with_explicit_burial "
     "purge_deletes_permanently_re_run_with_yes not_a_terminal not_previewed confirm "
     "confirmation_not_read nothing_purged nothing_to_purge "
     "would_confirm_an_already_completed_resurrection resurrected_confirmed "},
    {"cli.quota.", "overflow overflow_dry_run evicted evicted_dry_run eviction_partial_failed "},
    {"cli.reference.", "burial_id burial_path already_buried untracked "},
    {"cli.restore.", "rollback_nonempty "},
    {"cli.restore_parent.",
     "renamed unverified pinned link_file not_directory loop link permission missing "
     "file file_windows "},
    {"cli.resurrect.", "short json last result "},
    {"cli.rules.",
     "project_rules off the_project_s_rules_are_not_applied skipped by "
     "not_inside_a_git_work_tree "},
    {"cli.stats.",
     "tracked next_due graveyard next_purge buried reclaimed resurrected "
     "delete_commands_denied_delete_command_burials "
     "delete_audit_lines_skipped_too_long graveyard_quota graveyard_quota_total "
     "quota_pending "},
    {"cli.sweep.", "another_sweep_is_running_probably_the_daemon nothing_is_due "},
    {"cli.target.", "host distribution version scope "},
    {"cli.time.", "in_prefix due remaining "},
    {"cli.trust.",
     "does_not_exist not_a_terminal_review_the_rules_above confirm not_trusted "
     "trusted_sha256 "},
    {"cli.uninstall.",
     "remove_sparse_package remove_shell_language keep "
     "purge_permanent_requires_confirmation data_plan graveyard_local_root pending "
     "data_retained_pending_graveyard_recovery_requires_attention "
     "graveyard_changed_since_the_plan_review_dry error warning removed_owned_data "
     "graveyard_still_contains_entries_retaining_data_for "
     "data_path_is_not_an_ordinary_directory data_directory_changed_before_cleanup "
     "data_directory_changed_during_cleanup "
     "data_retained_unknown_file_link_or_nonempty "
     "data_retained_unknown_graveyard_entry "
     "data_retained_unrecognized_registry_lock_directory "
     "data_retained_unrecognized_registry_lock "
     "uninstall_plan_current_data_directory_global_agents agents_hooks_mcp_skill "
     "stop_resident_tray_for remove_hkcu_run remove_autostart_entry remove_context_menu "
     "remove_explorer_desktop_ini_labels remove_folder_policy_files_stay_in_place "
     "data_retained_unrecognized_session_file "
     "data_retained_unrecognized_session_contents apply_this_uninstall_plan_y_n "
     "permanently_purge_the_listed_graves_and_remove "
     "uninstalled_integrations_and_background_services_remove_binaries "
     "not_a_terminal_re_run_with_yes confirmation_not_read_nothing_changed "},
    {"cli.untrust.", "no_longer_trusted was_not_trusted "},
    {"cli.update.",
     "wait_pid_must_be_a_positive_process wait_pid_and_relaunch_gui_require_apply "
     "check_update update update_run_yeld_update_apply_replaces_only status release "
     "last_check no_cached_check_run_yeld_update_check "
     "last_update_to_success_installed_log "},
    {"cli.watch.",
     "age excluded_clear_yeld_watch_policy_clear_exclusion unknown_legacy_exemption "
     "path_unavailable exempt_reason_time quiet_for_more_stable_window_next_check "
     "scan folder_policy_removed folder_policy_removed_changepolicy "
     "folder_policy_exclusion_cleared flag_ignore_ext flag_only_ext flag_min_size "
     "flag_max_size filter_ignore_ext filter_only_ext filter_size_range "
     "invalid_min_size invalid_max_size proposed "},
    {"telemetry.", "help syntax "},
    {"gui.health.",
     "graveyard_path_is_not_a_directory data_path_is_not_a_directory check_vault_access "
     "invalid_missing_watch_repair_action stop_headless_daemon_before_launching_tray "
     "tray_icon_did_not_become_ready_after_launch background_daemon_is_unsupported_here "
     "background_daemon_did_not_confirm_running_after_start system_tray_is_unsupported_here "
     "system_tray_did_not_confirm_running_after_launch autostart_is_unsupported_here "
     "autostart_is_still_inactive_after_applying_configuration vault_directory_does_not_exist "
     "unknown_health_repair_action no_folder_policy folder_policy_is_accessible "},
    {"gui.recovery.",
     "directory_path_is_required explorer_sync_busy_try_again still_labelled_emblem "
     "still_labelled_desktop_ini stop_tracking "},
    {"tray.",
     "app_name open_gui space_radar space_radar_hint update_available missing_gui "
     "recent recent_hint upcoming pause resume pause_hint paused_tooltip open_data "
     "quit quit_hint incomplete read_graves_failed read_upcoming_failed no_graves "
     "no_upcoming resurrected not_completed summary summary_paused today_at "
     "tomorrow_at yesterday_at "},
    {"cli.host.capability_label.",
     "delete_guard grave_notice write_observation session_start stop session_end "
     "context skill "},
    {"cli.host.installer.agent_rules.",
     "s_open_s_remove_only_mcpservers_velmoria s_open_s_merge_mcpservers_velmoria_s "},
    {"cli.host.installer.agent_shell.",
     "preserved_agent_shells_s_q warning_s_s agent_shells_s_q_inferred_from_s "
     "minimax_3c21163c_local_windows_default_s_on "
     "minimax_s_local_windows_powershell_default_is "
     "the_codebuddy_ide_execution_shell_is_not s_may_select_a_wrapper_or_nonlocal "
     "codebuddy_code_shell_is_unsupported_or_conflicts "
     "codebuddy_code_shell_is_not_configured "
     "codebuddy_code_shell_in_the_current_environment in_s_add_or_update_s_bash "
     "agent_shells_s_q_declared_local_windows agent_shells_s_is_unset_s "
     "in_s_add_or_update_s_local agent_shells_s_q_declared_local_shell "
     "minimax_code_s_local_shell_cannot_be_inferred "},
    {"cli.host.installer.antigravity.",
     "bundle_retained_because_activation_manifest_ownership_is "
     "antigravity_native_bundle_sessionstart_stop_require_one "},
    {"cli.host.installer.cline.", "cline_sdk_cli_kanban_plugin_guard_and "},
    {"cli.host.installer.codebuddy.",
     "codebuddy_cli_ide_shared_hooks_cli_requires codebuddy_cli_ide_shared_hooks_linux "
     "legacy_codebuddy_runtime_state_is_not_edited "
     "legacy_codebuddy_runtime_state_is_not_edited_2 "
     "legacy_codebuddy_runtime_state_is_not_edited_yeld "
     "codebuddy_ide_plugin_mcp_open_settings_mcp "
     "codebuddy_ide_plugin_mcp_open_settings_yeld "
     "codebuddy_ide_plugin_mcp_open_settings_mcp_2 "},
    {"cli.host.installer.codex.", "only_held_velmoria_s_block "},
    {"cli.host.installer.codex_shell.",
     "preserved_agent_shells_codex_q preserved_codex_windows_shell_s "
     "codex_s_local_shell_cannot_be_inferred "
     "warning_s_set_codex_windows_shell_bash "
     "codex_windows_shell_powershell_inferred_from_codex cannot_read_codex_config_s "
     "cannot_parse_codex_config_s_s codex_desktop_shell_cannot_be_inferred_from "
     "codex_s_powershell_default_cannot_be_verified "},
    {"cli.host.installer.config_toml.", "owned_toml_block_s "},
    {"cli.host.installer.copilot.",
     "unowned_mcp_entry_preserved copilot_project_mcp_root_server_map "},
    {"cli.host.installer.cursor.",
     "manual_step_in_cursor_customize_rules_user "
     "manual_step_in_cursor_customize_rules_user_2 "},
    {"cli.host.installer.deepseek.",
     "bundle_contains_an_unowned_or_edited_file "
     "export_only_activation_unverified_for_dsh_0 "
     "export_only_activation_unverified_dsh_profile_name "
     "managed_files_only_external_activation_remains_manual "},
    {"cli.host.installer.extensions.",
     "not_installed installed_current installed_outdated manual_steps_required "
     "warning_claude_user_mcp_registration_is_outdated "},
    {"cli.host.installer.files.",
     "refresh_velmoria_s_instructions user_edited_velmoria_reference_preserved "},
    {"cli.host.installer.hermes.",
     "hermes_loads_the_python_plugin_in_its "
     "hermes_has_no_verified_project_mcp_discovery "},
    {"cli.host.installer.hook_formats.", "velmoria_hooks_s "},
    {"cli.host.installer.hooks.",
     "refresh_s add_s only_held_velmoria_s_hooks remove_velmoria_s_hooks hooks_s "},
    {"cli.host.installer.kilocode.", "current_kilo_pluginmodule_guard_local_observation_require "},
    {"cli.host.installer.kimi.", "kimi_cli_beta_silent_stop_sessionend_only "},
    {"cli.host.installer.lingma.",
     "lingma_successful_writes_leave_notices_pending_inspect "
     "lingma_only_documents_project_rules_personal_settings "
     "personal_settings_rules_remove_only_the_velmoria "
     "rule_text_installed_in_personal_settings_rules "
     "lingma_mcp_location_is_unverified_personal_settings "
     "lingma_mcp_location_is_unverified_yeld "
     "lingma_ide_plugin_mcp_requires_a_manual "},
    {"cli.host.installer.managed_asset.",
     "unowned_or_user_edited_managed_asset_preserved "
     "unverified_asset_receipt_preserved "},
    {"cli.host.installer.mcp.", "mcp_stdio_registration "},
    {"cli.host.installer.mcp_claude.",
     "claude_user_mcp_via_official_cli_requires remove_then_add_is_not_atomic "
     "cannot_confirm_registration_after_automatic_recovery "},
    {"cli.host.installer.mcp_kimi.",
     "kimi_project_mcp_is_manually_loaded_remove "
     "kimi_project_mcp_needs_an_explicit_launch "},
    {"cli.host.installer.mcp_toml.", "owned_mcp_toml_block "},
    {"cli.host.installer.minimax.",
     "project_agents_md_only_native_hooks_load "
     "install_pretooluse_with_yeld_init_g_agent "
     "minimax_project_skill_discovery_is_unverified_use "
     "project_mcp_requires_minimax_s_digest_bound "
     "minimax_activation_manifest_is_unverified_bundle_retained "
     "local_native_bundle_mcode_plugin_marketplace_upgrade "
     "owned_local_bundle_removed_refresh_mcode_plugin "
     "node_must_be_available_in_the_host "},
    {"cli.host.installer.openclaw.",
     "manual_activation_required_for_native_local_windows "
     "manual_activation_required_for_native_local_gateway "
     "manual_mcp_step_required_native_local_execution "
     "remove_mcp_servers_velmoria_only_after_verifying_yeld "
     "manual_unregistration_required_in_the_openclaw_control "
     "global_workspace_rules_have_no_unique_target "
     "remove_mcp_servers_velmoria_only_after_verifying "
     "set_mcp_servers_velmoria_to_s_only manual_mcp_step_required_in_the_openclaw "
     "openclaw_skill_and_owner_receipt_retained_until "},
    {"cli.host.installer.plan_compose.", "combined_non_overlapping_configuration_changes "},
    {"cli.host.installer.plan_compose_rules.",
     "combined_velmoria_rule_blocks_surrounding_user_text "},
    {"cli.host.installer.plugin_install.",
     "after_verifying_all_observed_tools_use_the "
     "set_yeld_openclaw_cwd_to_the_verified "},
    {"cli.host.installer.qoder.", "s_successful_writes_are_deferred_to_a "},
    {"cli.host.installer.qoderwork.",
     "qoderwork_persistent_rule_location_is_unverified_paste "
     "no_qoderwork_hooks_or_persistent_rules_were "
     "qoderwork_mcp_target_is_unverified_open_the "
     "qoderwork_mcp_target_schema_is_unverified_open "
     "qoderwork_skills_are_user_scoped_use_yeld "},
    {"cli.host.installer.shared_registration.",
     "shared_ownership_is_unverified_registration_preserved "
     "legacy_shared_mcp_owners_need_manual_verification "},
    {"cli.host.installer.shared_rules.", "legacy_shared_rules_have_no_complete_owner "},
    {"cli.host.installer.skill.", "unowned_or_user_edited_skill_preserved "},
    {"cli.host.installer.trae.",
     "s_sessionstart_context_snapshot_and_silent_stop "
     "trae_global_mcp_requires_a_manual_step "
     "trae_global_mcp_location_is_unverified_settings "
     "trae_project_mcp_requires_settings_mcp_project "},
    {"cli.host.installer.vibe.",
     "optional_prompt_manual_activation_review_prompts_velmoria "
     "vibe_post_tool_write_observation_and_silent "},
    {"cli.host.installer.windsurf.",
     "windsurf_global_rules_open_cascade_customizations_rules "
     "windsurf_global_rules_open_cascade_customizations_rules_2 "
     "windsurf_user_skill_locations_vary_by_client "},
    {"cli.host.installer.workbuddy.",
     "mainland_windows_workbuddy_setup_export_only_hooks "
     "mainland_windows_workbuddy_local_mcp_review_mcp "
     "remove_owned_export_only_any_workbuddy_imported "},
    {"cli.host.installer.zcode.",
     "project_hooks_require_trust_review_bash_zcode "
     "zcode_cli_process_hooks_timeoutms_5000_stop "
     "zcode_cli_stdio_mcp_hooks_enabled_unchanged "
     "features_mcp_enabled_by_explicit_mcp "
     "features_mcp_unchanged_during_implicit_refresh_use "
     "zcode_skill_file_only_to_activate_set "},
    {"cli.host.registry.",
     "not classic incomplete info chinese_labels english_labels language_mismatch "
     "lang.en lang.zh_cn lang.zh_tw lang.ja "},
    {"cli.host.schedule.",
     "unchanged_scheduled_task_q_absent query_failed_for_scheduled_task "
     "remove_scheduled_task_q_every preserve_scheduled_task_q_task "
     "query_failed_for_launchd_agent "},
    {"cli.host.antigravity.",
     "gravenotice.detail deleteguard.detail writeobservation.detail "
     "sessionstart.detail stop.detail sessionend.detail context.detail skill.detail "},
    {"cli.host.claude.", "gravenotice.detail deleteguard.detail context.detail "},
    {"cli.host.cline.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.codebuddy.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.codebuddy_ide.", "deleteguard.detail writeobservation.detail "},
    {"cli.host.codex.", "deleteguard.detail "},
    {"cli.host.copilot.",
     "deleteguard.detail writeobservation.detail sessionend.detail context.detail "
     "mcp.detail skill.detail "},
    {"cli.host.cursor.",
     "gravenotice.detail deleteguard.detail writeobservation.detail "
     "sessionstart.detail context.detail mcp.detail "},
    {"cli.host.deepseek_harness.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.droid.",
     "gravenotice.detail deleteguard.detail writeobservation.detail context.detail "
     "mcp.detail "},
    {"cli.host.gemini.",
     "deleteguard.detail writeobservation.detail sessionend.detail context.detail "
     "mcp.detail skill.detail "},
    {"cli.host.hermes.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail skill.detail_linux "},
    {"cli.host.kilocode.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail "},
    {"cli.host.kimi.",
     "gravenotice.detail deleteguard.detail writeobservation.detail "
     "sessionstart.detail stop.detail sessionend.detail context.detail mcp.detail "
     "skill.detail "},
    {"cli.host.lingma.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.minimax_code.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.omp.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.openclaw.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
    {"cli.host.opencode.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail "},
    {"cli.host.pi.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "context.detail mcp.detail "},
    {"cli.host.qoder.",
     "writeobservation.detail sessionstart.detail stop.detail sessionend.detail "
     "context.detail mcp.detail skill.detail "},
    {"cli.host.qoderwork.",
     "deleteguard.detail writeobservation.detail sessionstart.detail context.detail "
     "mcp.detail skill.detail "},
    {"cli.host.roo.", "deleteguard.detail context.detail mcp.detail "},
    {"cli.host.trae.",
     "deleteguard.detail writeobservation.detail sessionend.detail context.detail "
     "mcp.detail skill.detail "},
    {"cli.host.vibe.",
     "gravenotice.detail deleteguard.detail writeobservation.detail "
     "sessionstart.detail stop.detail sessionend.detail context.detail skill.detail "},
    {"cli.host.windsurf.", "deleteguard.detail context.detail mcp.detail skill.detail "},
    {"cli.host.workbuddy.", "deleteguard.detail context.detail mcp.detail skill.detail "},
    {"cli.host.zcode.",
     "deleteguard.detail writeobservation.detail sessionstart.detail stop.detail "
     "sessionend.detail context.detail mcp.detail skill.detail "},
};

// Expands kInventory into full ids. The result is a set, so a suffix listed twice in a group
// counts once and the size is that of the distinct ids. The order of the groups and of the
// suffixes in them has no effect.
std::set<std::string> InventoryIds() {
  std::set<std::string> ids;
  for (const auto& group : kInventory) {
    std::istringstream in(group.suffixes);
    // Extraction with >> skips runs of blanks and stops at the end of the list, so the trailing
    // blank of a row yields no empty suffix.
    for (std::string suffix; in >> suffix;) ids.insert(group.prefix + suffix);
  }
  return ids;
}

// Parses the embedded files afresh on each call and returns them by value, keyed by the full file
// name such as "active.ja.json". A test that keeps a reference into the result must therefore keep
// the map too.
std::map<std::string, nlohmann::json> ParsedFiles() {
  std::map<std::string, nlohmann::json> files;
  for (const auto& file : detail::EmbeddedFiles()) {
    // With no further arguments parse throws on invalid JSON, so a broken file fails the calling
    // test here rather than giving an empty object. A member that occurs twice in a file leaves a
    // single entry in the parsed object; the line count in FileLayout is what brings such a repeat
    // to light.
    files[std::string(file.name)] = nlohmann::json::parse(file.content);
  }
  return files;
}

// Takes the top-level names only. That is enough because the files are flat: an id such as
// "cli.bury.short" is one name with dots in it, not a path through nested objects.
std::set<std::string> Keys(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// Collects the printf-style verbs of a text in the order they occur, repeats included. Order
// matters because such verbs take their arguments by position: a translation that swaps %s and %d
// would hand each the wrong argument. For "Next 24 hours: %d to bury · %d in the graveyard" the
// result is two entries, both "%d".
std::vector<std::string> Verbs(const std::string& text) {
  // The parts are flags, a width, a precision and one closing letter or percent sign, so "%-5.2f"
  // is taken as a whole. Matching "%%" as a verb keeps its second sign from starting another:
  // "%%d" gives "%%" and the d stays plain text. A blank counts as a flag, so a lone percent sign
  // before a word is picked up too, as in "5% of", which gives "% o".
  static const std::regex verb("%[-+# 0]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
  std::vector<std::string> out;
  // A default-constructed iterator marks the end of the matches. The iterator refers to both the
  // text and the regex while it runs; the regex is static and the text belongs to the caller, so
  // both outlive the loop.
  for (std::sregex_iterator it(text.begin(), text.end(), verb), end; it != end; ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Collects the names of the template fields of a text. In contrast to Verbs the result is a set,
// because fields are filled by name: a translation may put {{.Path}} before {{.ID}} or use one of
// them twice, but it may not lose a field or bring in a new one.
std::set<std::string> FieldNames(const std::string& text) {
  // Blanks just inside the braces are accepted, so "{{ .Path }}" and "{{.Path}}" both give Path.
  // Other constructs between double braces do not match and are left out of the set without an
  // error.
  static const std::regex field("\\{\\{ *\\.([A-Za-z_][A-Za-z0-9_]*) *\\}\\}");
  std::set<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), field), end; it != end; ++it) {
    // Group 1 is the bare name; group 0 would be the whole match with its braces and dot. The bare
    // name is also what Fields::Set is given further down.
    out.insert((*it)[1].str());
  }
  return out;
}

// The expected files are spelled out so that one that is not embedded is noticed. A loop over the
// embedded files alone would pass over the gap. A new language needs its file name here and a
// higher file count in the test below.
const char* const kFiles[] = {"active.en.json", "active.zh-CN.json", "active.zh-TW.json",
                              "active.ja.json"};

// Compares the ids in both directions, so an id that is in the inventory but not in a file fails,
// and so does one that is in a file but not in the inventory. Adding a message therefore means
// changing the inventory, the four files and the two places that hold the number 994.
TEST(CatalogueTest, EveryFileHoldsExactlyTheInventory) {
  const auto inventory = InventoryIds();
  // A fixed count catches slips in the inventory itself, such as two suffixes run together, before
  // they show up as differences in four files. It stops the test, since comparing against a wrong
  // inventory would only add noise.
  ASSERT_EQ(inventory.size(), 994u);
  auto files = ParsedFiles();
  // The loop below visits just the names in kFiles, so a fifth embedded file would go unchecked
  // without this count.
  ASSERT_EQ(files.size(), 4u);
  for (const char* name : kFiles) {
    // Has to come before files[name], because operator[] on a map inserts a null value for an
    // absent name, and the failure would then look like a file without ids.
    ASSERT_TRUE(files.count(name)) << name;
    const auto keys = Keys(files[name]);
    // The differences are gathered first and reported together, so one run shows the full list for
    // a file instead of one failure per id.
    std::vector<std::string> missing, extra;
    for (const auto& id : inventory) {
      if (!keys.count(id)) missing.push_back(id);
    }
    // The other direction: ids that a file has and the inventory does not. A misspelt id shows up
    // in both lists, once as missing under its right name and once as extra under the wrong one.
    for (const auto& id : keys) {
      if (!inventory.count(id)) extra.push_back(id);
    }
    EXPECT_TRUE(missing.empty()) << name << " lacks " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << name << " has unknown " << ::testing::PrintToString(extra);
  }
}

// The compiled tables are what the program reads: each file's texts, byte for byte, and nothing
// else; the English file is also the compiled defaults.
TEST(CatalogueTest, CompiledTablesHoldExactlyTheFiles) {
  // The map returned by ParsedFiles is a temporary, but the range-based for keeps it alive until
  // the loop ends, so the references to name and file stay valid.
  for (auto& [name, file] : ParsedFiles()) {
    // Cuts the language out of the file name just as Catalogue::Load does: "active.ja.json" has 14
    // characters, and without the 7 in front and the 5 behind, 2 remain, "ja".
    const std::string language = name.substr(7, name.size() - 7 - 5);
    // Counts the ids for which the tables have a text in this language. The count and the loop
    // over the file prove equality only together: the loop shows that each member of the file is
    // compiled, and the equal count leaves no room for a compiled text that the file does not
    // have.
    size_t held = 0;
    for (size_t i = 0; i < detail::kCompiledIdCount; ++i) {
      const auto& id = detail::kCompiledIds[i];
      // The id is rebuilt from its offset and size, because a table entry is a span into
      // kCompiledBytes and not a string of its own. An id that this language lacks gives nullopt
      // and is not counted.
      if (detail::CompiledText(language, {detail::kCompiledBytes + id.offset, id.size})) ++held;
    }
    EXPECT_EQ(held, file.size()) << name;
    for (auto it = file.begin(); it != file.end(); ++it) {
      const std::optional<std::string_view> text = detail::CompiledText(language, it.key());
      // Stops the test before the next line dereferences an empty optional.
      ASSERT_TRUE(text) << name << " " << it.key();
      EXPECT_EQ(*text, it.value().get<std::string>()) << name << " " << it.key();
      // DefaultText takes only an id, so it can be compared with one file alone. Both sides are
      // optionals of views, and they compare by content, not by address.
      if (language == "en") {
        EXPECT_EQ(detail::DefaultText(it.key()), text) << it.key();
      }
    }
  }
}

// Covers the edges of the search over sorted ids. "cli.bury.short" is an id and also the beginning
// of longer ones, so both it and "cli.bury.short.graveyard" must be found, while a shortened id or
// one with an extra dot must not. Language codes have to match exactly, case included: "zh-cn"
// finds nothing although "zh-CN" exists.
TEST(CatalogueTest, CompiledLookupFindsOnlyWholeIdsOfKnownLanguages) {
  struct Case {
    const char* language;
    const char* id;
    // Whether a text is expected at all; what it says is checked against the files in the test
    // above.
    bool found;
  };
  // The last kinds of miss take different ways through CompiledIndex. An empty id and "a" sort
  // before the first id, so the search stops at the first entry and the comparison rejects it.
  // "zzz" sorts after the last one, so the search returns the end, which must not be read.
  const Case cases[] = {
      {"en", "cli.bury.short", true},
      {"en", "cli.bury.short.graveyard", true},
      {"en", "cli.bury.shor", false},
      {"en", "cli.bury.short.", false},
      {"ja", "cli.add.give_a_duration_after_the_paths_for", true},  // the first id
      {"ja", "tray.yesterday_at", true},                             // the last id
      {"en", "", false},
      {"en", "a", false},
      {"en", "zzz", false},
      {"zh-cn", "cli.warning", false},
      {"fr", "cli.warning", false},
      {"", "cli.warning", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::CompiledText(c.language, c.id).has_value(), c.found)
        << c.language << " " << c.id;
  }
  // The compiled catalogue holds no texts in its own map; its Find passes the question on to
  // CompiledText. This line checks that route with a language object in place of a bare code.
  EXPECT_EQ(detail::CompiledCatalogue().Find(Japanese, "tray.pause"),
            detail::CompiledText("ja", "tray.pause"));
}

// Guards what the calling code relies on. It fills a message by field name or by position without
// knowing the language, so each translation must ask for the same things as the English text.
// Fields are compared as a set and verbs as a sequence, so only the fields may change places.
TEST(CatalogueTest, TranslationsKeepFieldsAndVerbs) {
  // Not const, because the lookups below use operator[], which a const std::map does not have.
  auto files = ParsedFiles();
  // Stays valid while the loop below uses operator[] on the same map, since a std::map does not
  // move its elements.
  const auto& english = files["active.en.json"];
  for (const char* name : kFiles) {
    const auto& file = files[name];
    for (auto it = file.begin(); it != file.end(); ++it) {
      // The check is also needed for the lookup two lines down: english is const, and operator[]
      // on a const JSON object requires the key to exist.
      if (!english.contains(it.key())) continue;  // reported by the inventory test
      const std::string text = it.value().get<std::string>();
      const std::string base = english[it.key()].get<std::string>();
      // For "#{{.ID}} buried   {{.Path}}  ({{.Size}}, restorable until {{.PurgeAt}})" the set is
      // ID, Path, PurgeAt and Size, and a translation must give the same four in whatever order
      // its grammar needs.
      EXPECT_EQ(FieldNames(text), FieldNames(base)) << name << " " << it.key();
      // The vectors must agree in length, order and spelling, so "%5d" in place of "%d" is already
      // a difference.
      EXPECT_EQ(Verbs(text), Verbs(base)) << name << " " << it.key();
    }
  }
}

// Runs each message through the Localizer itself, with a value for each field. The check on field
// names reads the files with a regex of its own; this one shows that the program's template code
// copes with the texts too.
TEST(CatalogueTest, EveryTextRendersInEveryLanguage) {
  // Held by value on purpose. The map from ParsedFiles is gone at the end of this statement, and a
  // reference to its element would be left dangling.
  const nlohmann::json english = ParsedFiles()["active.en.json"];
  for (const auto& language : SupportedLanguages()) {
    auto localizer = NewLocalizer(language);
    for (auto it = english.begin(); it != english.end(); ++it) {
      Fields data;
      // The names come from the English text, whatever language is being rendered. This is enough
      // as long as the translations use the same fields, which TranslationsKeepFieldsAndVerbs
      // checks. The value X contains no braces, so it cannot disturb the search that follows.
      for (const auto& name : FieldNames(it.value().get<std::string>())) data.Set(name, "X");
      const std::string text = localizer.Text(it.key(), data);
      // A "{{" in the output means that a construct was left unfilled. Verbs such as %d are not
      // touched here and may remain in the text.
      EXPECT_EQ(text.find("{{"), std::string::npos) << language.str() << " " << it.key();
    }
  }
}

// Finds messages that were copied into a translation and left in English. The comparison covers
// the whole text, so a translation that keeps a single English word passes. Only a text that is
// rightly the same in both languages belongs in the list of exceptions, which is kept per file and
// id.
TEST(CatalogueTest, OtherLanguagesAreTranslated) {
  auto files = ParsedFiles();
  const auto& english = files["active.en.json"];
  // The product name stays Latin in Japanese.
  const std::set<std::pair<std::string, std::string>> sameAsEnglish = {
      {"active.ja.json", "tray.app_name"}};
  // The English file is left out, as it would be equal to itself throughout.
  for (const char* name : {"active.zh-CN.json", "active.zh-TW.json", "active.ja.json"}) {
    const auto& file = files[name];
    for (auto it = file.begin(); it != file.end(); ++it) {
      // The test with contains has to stand before the comparison below, because operator[] on the
      // const English object needs an existing key. An id unknown to English is left to the
      // inventory test.
      if (sameAsEnglish.count({name, it.key()}) || !english.contains(it.key())) continue;
      EXPECT_NE(it.value(), english[it.key()]) << name << " " << it.key() << " is English";
    }
  }
}

// Pins the wording of central terms, so that a later edit of a file cannot change the vocabulary
// unnoticed. The two Chinese columns are listed separately because they differ in more than their
// characters: for cli.label.purged they use different words. Changing such a term on purpose means
// changing it here too.
TEST(CatalogueTest, TermsOfTheTranslations) {
  struct Term {
    const char* id;
    const char* zh_cn;
    const char* zh_tw;
    const char* ja;
  };
  // These are texts without fields or verbs, so they can be compared as they stand, without any
  // data to fill in.
  const Term terms[] = {
      {"tray.app_name", "石冢匣子 Cairnbox", "石冢匣子 Cairnbox", "Cairnbox"},
      {"cli.label.buried", "已下葬", "已下葬", "埋葬済み"},
      {"cli.label.resurrected", "已复活", "已復活", "復活済み"},
      {"cli.label.purged", "已火化", "已永久刪除", "永久削除済み"},
      {"cli.label.added", "已登记", "已登記", "登録済み"},
      {"cli.label.extended", "已延长", "已延長", "延長済み"},
      {"cli.label.proposed", "已提议", "已提議", "提案済み"},
      {"cli.label.watch_policy", "文件夹策略", "資料夾政策", "フォルダーポリシー"},
      {"cli.label.leftovers", "会话遗留", "工作階段遺留", "セッション残留"},
      {"cli.label.recycled", "进回收站", "移至資源回收筒", "ごみ箱へ移動"},
      {"cli.label.empty", "空坟", "空墓", "空の墓地"},
      {"cli.time.due", "已到期", "已到期", "期限切れ"},
  };
  // The id is added to the message because the three comparisons share their lines for all rows;
  // without it a failure would not say which term is meant.
  for (const auto& t : terms) {
    EXPECT_EQ(NewLocalizer("zh-CN").Text(t.id), t.zh_cn) << t.id;
    EXPECT_EQ(NewLocalizer("zh-TW").Text(t.id), t.zh_tw) << t.id;
    EXPECT_EQ(NewLocalizer("ja").Text(t.id), t.ja) << t.id;
  }
}

// Checks the step from a status word, as the program holds it, to its label. The words are the 63
// suffixes of "cli.label." in kInventory, in the same order but in their original spelling, with
// hyphens, blanks and capitals. A new label needs an entry in both lists to be covered here.
TEST(CatalogueTest, LabelReachesEveryStatusWord) {
  const char* const words[] = {"added",
                               "updated",
                               "extended",
                               "canceled",
                               "retry-requested",
                               "recycled",
                               "vanished",
                               "replaced",
                               "refused",
                               "retry",
                               "skipped",
                               "buried",
                               "resurrected",
                               "purged",
                               "lost",
                               "not executed",
                               "recovery pending",
                               "blocked",
                               "abandoned",
                               "proposed",
                               "moved",
                               "unchanged",
                               "create",
                               "remove",
                               "preserve",
                               "update",
                               "start",
                               "stop",
                               "set",
                               "registered",
                               "would-register",
                               "pending",
                               "approved",
                               "declined",
                               "first-seen",
                               "modified",
                               "onboard",
                               "watch-policy",
                               "watch-burial",
                               "leftovers",
                               "container",
                               "large",
                               "absent",
                               "trusted",
                               "untrusted",
                               "changed",
                               "missing-trusted",
                               "env-override",
                               "unverifiable",
                               "recorded",
                               "empty",
                               "identity-mismatch",
                               "purging",
                               "restore-ready",
                               "restore-committed",
                               "restore-abandoned",
                               "restoring",
                               "PASS",
                               "WARN",
                               "FAIL",
                               "INFO",
                               "quota-exceeded",
                               "graveyard-quota"};
  std::set<std::string> reached;
  for (const char* word : words) {
    // English is absent because there the label is the word itself, which the line after this loop
    // checks.
    for (const char* language : {"zh-CN", "zh-TW", "ja"}) {
      // A label equal to the word would mean that no translation was reached, for instance because
      // the word was turned into an id that does not exist.
      EXPECT_NE(NewLocalizer(language).Label(word), word) << language << " " << word;
    }
    // The spelling must survive: "PASS" stays in capitals and "retry-requested" keeps its hyphen,
    // although the ids are in lower case with underscores.
    EXPECT_EQ(NewLocalizer("en").Label(word), word);
    // Builds the id here, independently of Label, and asks the compiled defaults directly.
    // "recovery pending" becomes "cli.label.recovery_pending" and "PASS" becomes "cli.label.pass",
    // and the English text found there must be the word in its original spelling. Should the id
    // not exist, the empty optional is unequal to the word, and the comparison fails without a
    // crash.
    EXPECT_EQ(detail::DefaultText(std::string("cli.label.") +
                                   [&] {
                                     std::string id;
                                     // The view is needed because word is a plain pointer, which a
                                     // range-based for cannot walk.
                                     for (char c : std::string_view(word)) {
                                       // Blanks and hyphens both turn into underscores, so two
                                       // words that differ only in that sign would share one id.
                                       // The words are plain ASCII, and tolower is therefore given
                                       // no negative values; it returns an int, which the cast
                                       // brings back to a char.
                                       id += (c == ' ' || c == '-')
                                                 ? '_'
                                                 : static_cast<char>(std::tolower(c));
                                     }
                                     return id;
                                   }()),
              word);
  }
}

// The ids are written without their ending, because Count picks between the .one and .other texts
// by the number. The list has the nine phrases of "cli.count." and two from "cli.doctor.". The
// doctor's summary.problems has both forms too but is not listed; its singular also has a Checks
// field, for which these calls give no value.
TEST(CatalogueTest, CountedPhrasesExistInEveryLanguage) {
  const char* const pairs[] = {"cli.count.pending_observation",
                               "cli.count.incomplete_temporary_file",
                               "cli.count.folder_policy",
                               "cli.count.unavailable_changed_folder",
                               "cli.count.exclusion",
                               "cli.count.exemption",
                               "cli.count.item",
                               "cli.count.recorded_entry",
                               "cli.count.pending_record",
                               "cli.doctor.lifespan",
                               "cli.doctor.html.count"};
  for (const auto& language : SupportedLanguages()) {
    auto localizer = NewLocalizer(language);
    for (const char* id : pairs) {
      // The digit must appear in the result, so a singular that spells the number out as a word,
      // or leaves it away, fails in any of the languages.
      EXPECT_NE(localizer.Count(id, 1).find('1'), std::string::npos) << language.str() << id;
      // 12 stands for the plural. Searching for both digits together makes sure that the number is
      // put in whole.
      EXPECT_NE(localizer.Count(id, 12).find("12"), std::string::npos) << language.str() << id;
    }
  }
  // Here the exact wording is checked, which the loop above does not do: 1 must take the singular
  // "day" and 30 the plural "days".
  EXPECT_EQ(NewLocalizer("en").Count("cli.doctor.lifespan", 1), "1 day");
  EXPECT_EQ(NewLocalizer("en").Count("cli.doctor.lifespan", 30), "30 days");
}

// HostTextIndex leads from an English text back to its id, so the text must point to one id alone.
// If two "cli.host." messages had the same English wording, the second could not be found through
// the index, and its translation would be out of reach that way. Messages outside that prefix may
// share a wording.
TEST(CatalogueTest, HostTextsHaveDistinctEnglishWordings) {
  // A copy again, since the map it comes from does not outlive the statement.
  const nlohmann::json english = ParsedFiles()["active.en.json"];
  // Maps a text to the id that had it first, so a failure can name both ids of a clash.
  std::map<std::string, std::string> byText;
  size_t hostTexts = 0;
  for (auto it = english.begin(); it != english.end(); ++it) {
    if (!it.key().starts_with("cli.host.")) continue;
    ++hostTexts;
    // emplace leaves an existing entry alone and reports through fresh whether it inserted. On a
    // clash, where points to the earlier entry, and where->second is the id that already has this
    // text.
    auto [where, fresh] = byText.emplace(it.value().get<std::string>(), it.key());
    EXPECT_TRUE(fresh) << it.key() << " repeats the text of " << where->second;
  }
  // Ties the files to the index that was built from the compiled tables. With two ids sharing one
  // text, hostTexts would count 2 and the index would hold 1. A host message missing from the
  // tables would show up as a lower size as well.
  EXPECT_EQ(detail::HostTextIndex().size(), hostTexts);
}

// Holds a few English defaults to the letter, including runs of blanks, the blank at the end of
// manual_steps_required and characters outside ASCII. The samples differ in kind: one has named
// fields, one has printf-style verbs, and one repeats a field, InterfaceLanguage. An edit to one
// of these messages has to be made here too.
TEST(CatalogueTest, QuotedEnglishTexts) {
  const std::map<std::string, std::string> quoted = {
      {"cli.bury.buried",
       "#{{.ID}} buried   {{.Path}}  ({{.Size}}, restorable until {{.PurgeAt}})"},
      {"cli.host.installer.extensions.manual_steps_required",
       "需要手动步骤 (manual steps required): "},
      {"cli.doctor.summary.problems.one", "Found 1 problem ({{.Checks}} checks)."},
      {"cli.host.registry.language_mismatch",
       "Menu labels are in {{.MenuLanguage}}; the interface is in {{.InterfaceLanguage}}. The "
       "menu works normally. To switch its labels to {{.InterfaceLanguage}}, run yeld init "
       "--context-menu --yes."},
      {"tray.summary", "Next 24 hours: %d to bury · %d in the graveyard"},
  };
  // Compares an optional with a string, so an id that no longer exists fails the comparison
  // instead of being dereferenced.
  for (const auto& [id, text] : quoted) EXPECT_EQ(detail::DefaultText(id), text) << id;
}

// The files are written one member per line with two-space indentation, a closing brace and a
// line end, non-ASCII as UTF-8 and only \\, \", \n and \t escaped.
TEST(CatalogueTest, FileLayout) {
  static const std::regex member(R"(  "[a-z0-9_.]+": "([^"\\]|\\[\\"nt])*",?)");
  for (const auto& file : detail::EmbeddedFiles()) {
    std::string_view content = file.content;
    // These two checks stop the test, because the cut below relies on the exact opening and
    // closing bytes.
    ASSERT_TRUE(content.starts_with("{\n")) << file.name;
    ASSERT_TRUE(content.ends_with("\n}\n")) << file.name;
    // Takes off the 2 bytes of the opening and the 3 of the closing, hence size - 5. A file with
    // the one line "a": "b", indented by two blanks, has 2 + 10 + 3 = 15 bytes, and substr(2, 10)
    // is just that line. The last member is left without a line end, which getline accepts.
    std::istringstream lines(std::string(content.substr(2, content.size() - 5)));
    // Declared outside the loop because it is compared after it. Lines that break the pattern are
    // counted too, so a badly written line gives one failure and not a wrong count as well.
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      EXPECT_TRUE(std::regex_match(line, member)) << file.name << ": " << line;
    }
    // One line per id. Together with the inventory test this rules out repeated members: a file
    // with an id written twice would still parse to 994 keys but would have 995 lines. The number
    // must be kept equal to the one in EveryFileHoldsExactlyTheInventory.
    EXPECT_EQ(n, 994u) << file.name;
  }
}

}  // namespace
}  // namespace yeld::i18n
