require ["fileinto"];
if header :contains "subject" ["réunion", "会议"] {
    fileinto "Dossiers/Réunions";
}
