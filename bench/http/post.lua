-- wrk: every request is a POST (the path comes from the URL on wrk's command line).
wrk.method = "POST"
