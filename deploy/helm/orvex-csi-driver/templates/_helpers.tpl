{{/*
The labels of every object the chart makes: the base's name label, and
Helm's own. Selectors and the pods' labels are the base's alone, so that a
DaemonSet applied from deploy/kubernetes can be taken over (its selector
cannot change).
*/}}
{{- define "orvex.labels" -}}
app.kubernetes.io/name: orvex-csi-driver
helm.sh/chart: {{ printf "%s-%s" .Chart.Name .Chart.Version | quote }}
app.kubernetes.io/instance: {{ .Release.Name | quote }}
app.kubernetes.io/managed-by: {{ .Release.Service | quote }}
app.kubernetes.io/version: {{ .Chart.AppVersion | quote }}
{{- end }}

{{/* "repository:tag", or the repository alone when the tag is empty. */}}
{{- define "orvex.image" -}}
{{- if .tag }}{{ .repository }}:{{ .tag }}{{ else }}{{ .repository }}{{ end }}
{{- end }}

{{/* The port of the metrics address, which is the container port "metrics". */}}
{{- define "orvex.metricsPort" -}}
{{- $address := .Values.driver.metricsAddress | default "0.0.0.0:9810" -}}
{{- last (splitList ":" $address) | atoi -}}
{{- end }}

{{/* A directory under the kubelet's. */}}
{{- define "orvex.kubeletPath" -}}
{{- printf "%s/%s" (trimSuffix "/" .root.Values.kubeletDir) .path -}}
{{- end }}

{{/* One variable of a container's env from (list NAME value); nothing for a null value. */}}
{{- define "orvex.env" -}}
{{- if not (kindIs "invalid" (index . 1)) -}}
- name: {{ index . 0 }}
  value: {{ index . 1 | quote }}
{{- end -}}
{{- end }}
