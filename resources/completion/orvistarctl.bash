# bash completion for orvistarctl

_orvistarctl() {
  local cur prev words cword
  _init_completion || return

  local commands="search interfaces route console log restart reset locate unlock set-ip upgrade export import"
  local device="--mac --all --only-failed --password-file --ask-password --password --nic --cycles --timeout
    --operation-timeout --jobs --canary --max-failures --json --report --help"
  local restarts="--no-verify --verify-timeout"

  # The command is the first word that is not a global option.
  local i cmd="" sub=""
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --trace) ;;
      -*) ;;
      *)
        if [[ -z $cmd ]]; then cmd=${words[i]}; elif [[ $cmd == route && -z $sub ]]; then sub=${words[i]}; fi
        ;;
    esac
  done

  case $prev in
    --report | --only-failed)
      _filedir '@(csv|json)'
      return
      ;;
    --plan | --csv)
      _filedir csv
      return
      ;;
    --password-file | --file)
      _filedir
      return
      ;;
    --dir)
      _filedir -d
      return
      ;;
    --family)
      COMPREPLY=($(compgen -W "k7710 4410" -- "$cur"))
      return
      ;;
    --nic)
      COMPREPLY=($(compgen -W "$(ip -4 -o addr show 2>/dev/null | awk '{split($4, a, "/"); print a[1]}')" -- "$cur"))
      return
      ;;
    --mac | --password | --cycles | --timeout | --operation-timeout | --jobs | --canary | --max-failures | \
      --verify-timeout | --value | --expect-revision | --range | --subnet | --since | --client)
      return
      ;;
  esac

  if [[ -z $cmd ]]; then
    COMPREPLY=($(compgen -W "$commands --trace --version --help" -- "$cur"))
    return
  fi

  local opts=""
  case $cmd in
    search) opts="--nic --cycles --range --subnet --family --json --csv --default-rcvbuf --help" ;;
    interfaces) opts="--json --help" ;;
    route)
      if [[ -z $sub ]]; then
        COMPREPLY=($(compgen -W "add remove list clean" -- "$cur"))
        return
      fi
      case $sub in
        add) opts="--nic" ;;
        list) opts="--json" ;;
      esac
      ;;
    console) opts="--nic --cycles --client --help" ;;
    log) opts="--mac --since --json --help" ;;
    restart | unlock) opts="$device $restarts" ;;
    reset) opts="$device $restarts --yes" ;;
    locate) opts="$device --value" ;;
    set-ip) opts="${device/--mac --all --only-failed/} $restarts --plan --dry-run --yes" ;;
    upgrade) opts="$device $restarts --expect-revision --force" ;;
    export) opts="$device --dir --file" ;;
    import) opts="$device $restarts --update-network --yes" ;;
  esac
  if [[ $cur == -* || ($cmd != upgrade && $cmd != import) ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  elif [[ $cmd == upgrade ]]; then
    _filedir q6p
  else
    _filedir
  fi
}
complete -F _orvistarctl orvistarctl
