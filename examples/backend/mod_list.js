{"t":120,"t2":10,"kestrel_skin":3,"kestrel_news":7,"kestrel_update":12,"kestrel_tips":2}
